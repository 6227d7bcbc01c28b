#!/usr/bin/env python3
"""Runs every example of the script-language guide and checks what the guide says it prints.

Every fenced block marked ```tulm in the guide is a complete script. Each runs in a folder of
its own as job.ini and must end with exit status 0. A block marked ```log that follows a tulm
block (before the next one) is output the guide claims for it: each of its lines must be a line
of the run's screen output or of its TULM.LOG (compared without leading and trailing blanks; a
line "..." stands for lines left out). A block marked ```files that follows a tulm block gives
files the run needs, each introduced by a line "==> NAME <==".

Usage: check_language_doc.py --tulm BIN --doc GUIDE.md --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)


def blocks(text):
    """The tulm blocks of the guide, each with its claimed output and its files."""
    scripts = []
    for match in FENCE.finditer(text):
        kind, body = match.group(1), match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        if kind == "tulm":
            scripts.append({"line": line, "script": body, "log": [], "files": {}})
        elif kind == "log" and scripts:
            scripts[-1]["log"] += [l.strip() for l in body.splitlines()
                                   if l.strip() and l.strip() != "..."]
        elif kind == "files" and scripts:
            name = None
            for l in body.splitlines(keepends=True):
                header = re.match(r"^==> (\S+) <==\s*$", l)
                if header:
                    name = header.group(1)
                    scripts[-1]["files"][name] = ""
                elif name is not None:
                    scripts[-1]["files"][name] += l
    return scripts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tulm", required=True)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    with open(args.doc) as handle:
        text = handle.read()
    found = blocks(text)
    if not found:
        print("the guide holds no ```tulm example")
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    failures = []
    for number, block in enumerate(found, start=1):
        folder = os.path.join(args.work, f"example{number:02d}")
        os.makedirs(folder)
        with open(os.path.join(folder, "job.ini"), "w") as handle:
            handle.write(block["script"])
        for name, content in block["files"].items():
            with open(os.path.join(folder, name), "w") as handle:
                handle.write(content)
        where = f"example {number} (line {block['line']} of the guide)"
        try:
            run = subprocess.run([os.path.abspath(args.tulm), "job"], cwd=folder, timeout=60,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"{where}: did not end within 60 seconds")
            continue
        screen = run.stdout.decode("latin-1")
        log_path = os.path.join(folder, "TULM.LOG")
        log = open(log_path, encoding="latin-1").read() if os.path.exists(log_path) else ""
        if run.returncode != 0:
            failures.append(f"{where}: exit status {run.returncode}\n{screen[-2500:]}")
            continue
        lines = {l.strip() for l in (screen + "\n" + log).splitlines()}
        missing = [l for l in block["log"] if l not in lines]
        if missing:
            failures.append(f"{where}: the guide claims output that the run did not write:\n  "
                            + "\n  ".join(missing))
    for failure in failures:
        print(failure)
    print(f"{len(found) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
