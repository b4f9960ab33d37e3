#!/usr/bin/env python3
"""Runs varnel-report --quick on a store and checks the page it writes by
parsing it: one section per area whose verdict agrees with report.json and
with the exit status, the failed cases named, an area whose program is
missing said to be not run, the bench's table and chart, and nothing that
needs a network.

  check_report.py REPORT LIB OUT [--fails AREA:CASE ...] [--passes AREA ...]
                  [--kept-out AREA:VERDICT ...] [--finds AREA:TEXT ...]

AREA:CASE asks that AREA failed and names CASE among its failures; AREA
alone after --passes asks that it passed. AREA:VERDICT after --kept-out asks
that AREA's run beside the long reader checked nothing, that the page says
why, and that the area ran again without the long reader, whose run got
VERDICT (passed or failed) and gave the area its verdict. AREA:TEXT after
--finds asks that the page lists a finding of AREA whose detail holds TEXT.
"""

import argparse
import json
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path


LISTED = 20  # the failures that the page lists per area
PASSING = ("passed", "passed without the long reader")
# An area's verdict when its run beside the long reader checked nothing, by
# the verdict of its run without it.
AFTER_KEPT_OUT = {"passed": "passed without the long reader",
                  "failed": "failed"}

# The program that each area runs, beside varnel-report.
PROGRAMS = {"conformance": "varnel-conformance",
            "conformance-strict": "varnel-conformance",
            "kills": "varnel-crashtest", "power-cut": "varnel-powercut",
            "stress": "varnel-stress", "bench": "varnel-bench"}


class Page(HTMLParser):
    """The sections of the page: per id, its verdict badge, the badges of
    its table of runs and the two cells of every row of its failure table;
    and every outside reference."""

    def __init__(self):
        super().__init__()
        self.sections, self.references, self.svg_bars = {}, [], 0
        self.section = None
        self.in_badge = self.in_failures = self.in_cell = False
        self.in_runs = self.in_run_badge = False
        self.in_side_by_side = False
        self.cell_index = 0
        self.bench_rows = 0
        self.in_h2 = False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        for name in ("src", "href"):
            value = attributes.get(name, "")
            if value and not value.startswith("#") and (
                    ":" in value or value.startswith("//")):
                self.references.append(value)
        if tag in ("script", "link", "img", "iframe"):
            self.references.append(f"<{tag}>")
        if tag == "section":
            self.section = {"verdict": None, "failures": [], "details": [],
                            "runs": [], "text": ""}
            self.sections[attributes["id"]] = self.section
        elif tag == "h2":
            self.in_h2 = True
        elif tag == "span" and self.in_h2 and "verdict" in attributes.get(
                "class", ""):
            self.in_badge = True
        elif tag == "span" and self.in_runs and "verdict" in attributes.get(
                "class", ""):
            self.in_run_badge = True
        elif tag == "table" and attributes.get("class") == "runs":
            self.in_runs = True
        elif tag == "table" and attributes.get("class") == "failures":
            self.in_failures = True
        elif tag == "table" and attributes.get("class") == "side-by-side":
            self.in_side_by_side = True
        elif tag == "tr":
            self.cell_index = 0
        elif tag == "td":
            self.in_cell = True
            if self.in_side_by_side and self.cell_index == 0:
                self.bench_rows += 1
        elif tag == "rect":
            self.svg_bars += 1

    def handle_endtag(self, tag):
        if tag == "span":
            self.in_badge = self.in_run_badge = False
        elif tag == "h2":
            self.in_h2 = False
        elif tag == "table":
            self.in_failures = self.in_side_by_side = self.in_runs = False
        elif tag == "td":
            self.in_cell = False
            self.cell_index += 1
        elif tag == "section":
            self.section = None

    def handle_data(self, data):
        if self.section is None:
            return
        self.section["text"] += data
        if self.in_badge:
            self.section["verdict"] = data
        elif self.in_run_badge:
            self.section["runs"].append(data)
        elif self.in_failures and self.in_cell and self.cell_index == 0:
            self.section["failures"].append(data)
        elif self.in_failures and self.in_cell and self.cell_index == 1:
            self.section["details"].append(data)


def check(arguments):
    problems = []
    run = subprocess.run([sys.executable, arguments.report, "--store",
                          arguments.lib, "--out", arguments.out, "--quick"],
                         capture_output=True, text=True)
    out = Path(arguments.out)
    report = json.loads((out / "report.json").read_text())
    page = Page()
    page.feed((out / "report.html").read_text())

    areas = {a["name"]: a for a in report["areas"]}
    wanted = ["conformance", "conformance-strict", "kills", "power-cut",
              "stress", "bench"]
    if list(areas) != wanted or list(page.sections) != wanted:
        problems.append(f"areas {list(areas)}, sections "
                        f"{list(page.sections)}, wanted {wanted}")
    all_passed = all(a["verdict"] in PASSING for a in areas.values())
    if run.returncode != (0 if all_passed else 1) or \
            report["passed"] != all_passed:
        problems.append(f"exit status {run.returncode} and passed "
                        f"{report['passed']} with verdicts "
                        f"{[a['verdict'] for a in areas.values()]}")
    for name, section in page.sections.items():
        verdict = areas.get(name, {}).get("verdict")
        if section["verdict"] != verdict:
            problems.append(f"{name}: the page says {section['verdict']}, "
                            f"report.json {verdict}")
        if verdict == "not run" and "not run: this toolkit has no" not in \
                section["text"]:
            problems.append(f"{name}: not run, and the page does not say why")
        if verdict == "not checked" and not section["failures"]:
            problems.append(f"{name}: not checked, and the page does not say "
                            "why")
        runs = [r["verdict"] for r in areas.get(name, {}).get("runs", [])]
        if len(runs) > 1 and section["runs"] != runs:
            problems.append(f"{name}: the page shows runs {section['runs']}, "
                            f"report.json {runs}")
        if "not checked" in runs and verdict in ("passed", None):
            problems.append(f"{name}: {verdict} after runs {runs}")
        cases = [f["case"] for f in areas.get(name, {}).get("failures", [])]
        cases = cases[:LISTED]
        if section["failures"] != cases:
            problems.append(f"{name}: the page lists {section['failures']}, "
                            f"report.json {cases}")
    for name, program in PROGRAMS.items():
        if not (Path(arguments.report).parent / program).exists() and \
                areas.get(name, {}).get("verdict") != "not run":
            problems.append(f"{name}: {program} is missing, and the area is "
                            "not said to be not run")
    for expectation in arguments.fails:
        name, _, case = expectation.partition(":")
        section = page.sections.get(name, {"verdict": None, "failures": []})
        if section["verdict"] != "failed" or case not in section["failures"]:
            problems.append(f"{name}: wanted failed with {case} among "
                            f"{section['failures']}, got {section['verdict']}")
    for name in arguments.passes:
        if page.sections.get(name, {}).get("verdict") != "passed":
            problems.append(f"{name}: wanted passed")
    for expectation in arguments.finds:
        name, _, text = expectation.partition(":")
        details = page.sections.get(name, {}).get("details", [])
        if not any(text in detail for detail in details):
            problems.append(f"{name}: no finding on the page holds {text!r}")
    for expectation in arguments.kept_out:
        problems += kept_out(expectation, areas, page)
    if page.references:
        problems.append(f"the page reaches outside: {page.references}")
    if "bench" in arguments.passes:
        workloads = areas["bench"]["stores"][0]["workloads"]
        if page.bench_rows != len(workloads) or page.svg_bars == 0:
            problems.append(f"bench: {page.bench_rows} table rows for "
                            f"{len(workloads)} workloads, {page.svg_bars} "
                            "bars in the chart")
    for area in areas.values():
        for output in area.get("outputs", []):
            if not (out / output).is_file():
                problems.append(f"{area['name']}: its output {output} is "
                                "missing")
    return problems, run


def kept_out(expectation, areas, page):
    """Whether the area ran beside the long reader with nothing checked, then
    without it to the verdict wanted, and the page shows both."""
    name, _, wanted = expectation.partition(":")
    runs = areas.get(name, {}).get("runs", [])
    got = [(r["label"], r["verdict"]) for r in runs]
    section = page.sections.get(name, {"verdict": None, "failures": []})
    if got != [("beside the long reader", "not checked"),
               ("without the long reader", wanted)]:
        return [f"{name}: wanted a run beside the long reader not checked and "
                f"one without it {wanted}, got {got}"]
    problems = []
    if "--long-readers 0" in runs[0]["command"] or \
            not runs[1]["command"].endswith("--long-readers 0"):
        problems.append(f"{name}: commands {[r['command'] for r in runs]}")
    if section["verdict"] != AFTER_KEPT_OUT[wanted]:
        problems.append(f"{name}: wanted {AFTER_KEPT_OUT[wanted]}, the page "
                        f"says {section['verdict']}")
    if "beside the long reader" not in section["failures"]:
        problems.append(f"{name}: the page does not say why the run beside "
                        f"the long reader checked nothing: "
                        f"{section['failures']}")
    if wanted == "failed" and "without the long reader" not in \
            section["failures"]:
        problems.append(f"{name}: the page lists no failure of the run "
                        f"without the long reader: {section['failures']}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("report")
    parser.add_argument("lib")
    parser.add_argument("out")
    parser.add_argument("--fails", nargs="*", default=[])
    parser.add_argument("--passes", nargs="*", default=[])
    parser.add_argument("--kept-out", nargs="*", default=[])
    parser.add_argument("--finds", nargs="*", default=[])
    arguments = parser.parse_args()
    problems, run = check(arguments)
    if problems:
        print("\n".join(problems))
        print(f"varnel-report said:\n{run.stdout}{run.stderr}")
        return 1
    print(run.stdout, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
