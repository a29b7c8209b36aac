#!/usr/bin/env python3
"""Checks the documentation pages given (README.md and docs/*.md by default, from the source folder
named first):

- the macOS host's fixed names in /tmp ("/tmp/io.veltrow...") appear only in a section whose
  heading names the "/tmp" setting: everywhere else the files are in the shared-files directory;
- every relative link reaches a file that exists and, with an anchor, a heading of that file.

Prints one line per fault ("FILE:LINE: what") and exits 1 when there is one.
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#+)\s+(.*)$")


def anchor_of(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as
    hyphens."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings_of(path):
    anchors = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        match = None if in_code else HEADING.match(line)
        if match:
            anchors.add(anchor_of(match.group(2)))
    return anchors


def check(path, faults):
    heading = ""
    in_code = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        where = f"{path}:{number}"
        if line.startswith("```"):
            in_code = not in_code
        match = None if in_code else HEADING.match(line)
        if match:
            heading = match.group(2)
        if "/tmp/io.veltrow" in line and '"/tmp"' not in heading:
            faults.append(f"{where}: /tmp/io.veltrow outside the \"/tmp\" setting's section")
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path.resolve()
            if not linked.exists():
                faults.append(f"{where}: link to {target}: no such file")
            elif anchor and linked.suffix == ".md" and anchor not in headings_of(linked):
                faults.append(f"{where}: link to {target}: no such heading")


def main(arguments):
    source = pathlib.Path(arguments[0]) if arguments else pathlib.Path(".")
    pages = [pathlib.Path(page) for page in arguments[1:]]
    if not pages:
        pages = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    faults = []
    for page in pages:
        check(page, faults)
    for fault in faults:
        print(fault)
    print(f"{len(pages)} pages checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
