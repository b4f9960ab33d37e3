#!/usr/bin/env python3
"""Checks varnel-cluster, exit status 77 (skipped) when etcd is not
installed:

  check_cluster.py start-stop CLUSTER DIR
      starts a cluster in DIR, checks that every member answers and that
      one leads, stops it and checks that none of its processes is left
  check_cluster.py run CLUSTER STATUS MESSAGE OUTPUT ARGUMENTS...
      runs `CLUSTER run ARGUMENTS...`, which must exit with STATUS, say what
      the regular expression MESSAGE matches on standard error and OUTPUT on
      standard output"""

import json
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1]
    except OSError:
        return False
    return state.split()[0] != "Z"


def fail(message):
    sys.stderr.write(f"check_cluster: {message}\n")
    sys.exit(1)


def start_stop(cluster, folder):
    shutil.rmtree(folder, ignore_errors=True)
    started = subprocess.run([cluster, "start", folder, "--lifetime", "60"],
                             capture_output=True, text=True)
    if started.returncode != 0:
        fail(f"start exited {started.returncode}: {started.stderr}")
    try:
        check_running(cluster, Path(folder), started.stdout)
    finally:
        stopped = subprocess.run([cluster, "stop", folder],
                                 capture_output=True, text=True)
    if stopped.returncode != 0:
        fail(f"stop exited {stopped.returncode}: {stopped.stderr}")
    state = json.loads((Path(folder) / "members.json").read_text())
    left = [m["name"] for m in state["members"] if alive(m["pid"])]
    if left or alive(state["watchdog"]):
        fail(f"processes left after stop: {left}, watchdog "
             f"{state['watchdog']} {'alive' if alive(state['watchdog']) else 'gone'}")
    return 0


def check_running(cluster, folder, printed):
    endpoints = (folder / "endpoints").read_text().strip()
    if printed.strip() != f"VARNEL_ETCD_ENDPOINTS={endpoints}":
        fail(f"start printed {printed!r}, not the endpoints {endpoints}")
    state = json.loads((folder / "members.json").read_text())
    names = [m["name"] for m in state["members"]]
    if len(names) != 3 or not all(alive(m["pid"]) for m in state["members"]):
        fail(f"not three running members: {state['members']}")
    for url in endpoints.split(","):
        if not url.startswith("http://127.0.0.1:"):
            fail(f"an endpoint off 127.0.0.1: {url}")
        with urllib.request.urlopen(url + "/health", timeout=5) as answer:
            if json.loads(answer.read()).get("health") != "true":
                fail(f"{url} is not healthy")
    leader = subprocess.run([cluster, "leader", folder], capture_output=True,
                            text=True).stdout.strip()
    if leader not in names:
        fail(f"leader printed {leader!r}, none of {names}")


def run(cluster, status, message, output, *arguments):
    done = subprocess.run([cluster, "run", *arguments], capture_output=True,
                          text=True)
    shown = f"\nstandard output:\n{done.stdout}\nstandard error:\n{done.stderr}"
    if done.returncode != int(status):
        fail(f"exit status {done.returncode}, wanted {status}{shown}")
    if not re.search(message, done.stderr):
        fail(f"standard error does not match {message!r}{shown}")
    if not re.search(output, done.stdout):
        fail(f"standard output does not match {output!r}{shown}")
    return 0


def main(mode, *arguments):
    if shutil.which("etcd") is None:
        print("skipped: etcd is not installed (Debian package etcd-server)")
        return 77
    return {"start-stop": start_stop, "run": run}[mode](*arguments)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
