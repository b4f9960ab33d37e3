#!/usr/bin/env python3
"""Starts a tool of the kit with a temporary folder of its own, sends it a
signal once it has made a scratch folder there, and checks what the signal
left: the tool dead of it (exit status 130 or the signal), none of the
processes it had started, and no scratch folder, or only the one --keep
named.

  check_interrupt.py [--signal INT|TERM|HUP] [--kept DIR] FOLDER -- COMMAND...

FOLDER becomes TMPDIR for COMMAND, emptied first; DIR, when given, must
still exist afterwards (the tool was run with --keep DIR)."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

WAIT_FOR_FOLDER = 60  # seconds; a report's first run starts in a second
WAIT_FOR_END = 30


def children(pid):
    """The pids of the processes that `pid` started and that still run."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(word) for word in
                      (task / "children").read_text().split()]
        except OSError:
            pass
    return found


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for_scratch(folder, process, kept):
    deadline = time.monotonic() + WAIT_FOR_FOLDER
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"the tool ended (status {process.returncode}) before "
                     "it made a scratch folder")
        if any(folder.iterdir()) or (kept and kept.exists()):
            # A moment more, for the tool to start its children.
            time.sleep(0.5)
            return
        time.sleep(0.05)
    sys.exit(f"no scratch folder appeared in {folder} within "
             f"{WAIT_FOR_FOLDER} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signal", default="INT", choices=["INT", "TERM", "HUP"])
    parser.add_argument("--kept", type=Path)
    parser.add_argument("folder", type=Path)
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()
    signum = getattr(signal, "SIG" + arguments.signal)
    folder = arguments.folder.resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    if arguments.kept:
        shutil.rmtree(arguments.kept, ignore_errors=True)
    environment = dict(os.environ, TMPDIR=str(folder))
    process = subprocess.Popen(arguments.command, env=environment,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
    wait_for_scratch(folder, process, arguments.kept)
    started = children(process.pid)
    process.send_signal(signum)
    try:
        status = process.wait(timeout=WAIT_FOR_END)
    except subprocess.TimeoutExpired:
        process.kill()
        sys.exit(f"the tool did not end within {WAIT_FOR_END} s of SIG"
                 f"{arguments.signal}")
    problems = []
    if status not in (-signum, 128 + signum):
        problems.append(f"exit status {status}, not that of SIG"
                        f"{arguments.signal} ({128 + signum})")
    left = [pid for pid in started if running(pid)]
    if left:
        problems.append(f"its children {left} still run")
    leftovers = sorted(path.name for path in folder.iterdir())
    if leftovers:
        problems.append(f"it left {leftovers} in {folder}")
    if arguments.kept and not arguments.kept.is_dir():
        problems.append(f"it removed {arguments.kept}, which --keep named")
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if problems:
        sys.exit("; ".join(problems))
    print(f"SIG{arguments.signal} ended the tool and its {len(started)} "
          f"children, and left no scratch folder")


if __name__ == "__main__":
    main()
