#!/usr/bin/env python3
"""Runs a command with its standard error on a terminal, as a person
watching a long run has it, and checks that the progress line appeared
there and was cleared before the command ended.

  check_progress.py LINE_REGEX COMMAND...

LINE_REGEX must match the text of one drawn line (what follows a carriage
return, up to the clearing of the rest of the line)."""

import os
import pty
import re
import subprocess
import sys

CLEAR = "\x1b[K"


def main():
    pattern, command = sys.argv[1], sys.argv[2:]
    leader, follower = pty.openpty()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        seen += chunk
    status = process.wait()
    text = seen.decode(errors="replace")
    lines = [part.split(CLEAR)[0] for part in text.split("\r")]
    problems = []
    if status != 0:
        problems.append(f"exit status {status}")
    if not any(re.fullmatch(pattern, line) for line in lines):
        problems.append(f"no progress line matches '{pattern}'")
    if not text.endswith("\r" + CLEAR):
        problems.append("the last progress line was not cleared")
    if problems:
        sys.exit("; ".join(problems) + f"; standard error: {text!r}")


if __name__ == "__main__":
    main()
