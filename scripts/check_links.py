#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every relative link of every tracked Markdown file names a file that
exists, and a link's #anchor a heading of the page it names.

Prints one line per broken link and exits 1 when there is any."""
import os
import re
import subprocess
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`[^`]*`")


def prose_lines(text):
    """The lines outside code blocks, with code spans blanked."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        yield number, CODE_SPAN.sub("", line)


def slug(heading):
    """The anchor a heading gets where the pages are rendered."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as page:
        return {slug(line.lstrip("#")) for _, line in prose_lines(page.read())
                if line.startswith("#")}


def broken_links(page_path):
    with open(page_path, encoding="utf-8") as page:
        text = page.read()
    for number, line in prose_lines(text):
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue  # a URL, not a file of the tree
            path, _, anchor = target.partition("#")
            named = os.path.normpath(os.path.join(os.path.dirname(page_path), path)) if path else page_path
            if not os.path.exists(named):
                yield number, target, "no such file"
            elif anchor and named.endswith(".md") and anchor not in anchors(named):
                yield number, target, "no such heading"


def main():
    pages = subprocess.run(["git", "ls-files", "*.md"], check=True, capture_output=True,
                           text=True).stdout.split()
    problems = [(page, number, target, why) for page in pages
                for number, target, why in broken_links(page)]
    for page, number, target, why in problems:
        print(f"{page}:{number}: {target}: {why}")
    print(f"links: {len(pages)} pages checked, {len(problems)} broken")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
