#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=dash
# The guest's first process: the file systems, then the program that the
# image script placed in /run.sh; its exit status goes to the console in
# the line the script looks for, and the machine powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# /tmp stays the initramfs's own (writable): a tree under /tmp is in it.
sh /run.sh
echo "vm: guest program exit status $?"
poweroff -f
