// SPDX-License-Identifier: Apache-2.0
/* Built without libhostsim: run with it preloaded, it must reach the
 * user-space device through plain libc calls. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int main(void) {
    int fd = open("/dev/kyrdruipc", O_RDWR);
    if (fd <= 0) return 2;
    int cls = 0;
    if (ioctl(fd, 0x7001, &cls) != 0 || cls != 2) return 3;
    unsigned char* base = mmap(NULL, 0x40000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return 4;
    memset(base, 'x', 300);
    int n = 300;
    if (ioctl(fd, 0x40047004, &n) != 0 || n != 300) return 5;
    if (munmap(base, 0x40000) != 0 || close(fd) != 0) return 6;
    puts("device reached");
    return 0;
}
