#!/usr/bin/env python3
"""Runs varnel-report --quick on a store and checks the page it writes by
parsing it: one section per area whose verdict agrees with report.json and
with the exit status; each area's findings grouped by cause, every finding
counted once; one sentence at the top for each failed area; an area whose
program is missing said to be not run; the bench's table and chart, said to
come from one run, and not judged while a durability area fails; and
nothing that needs a network.

  check_report.py REPORT LIB OUT [--fails AREA:CASE ...] [--passes AREA ...]
                  [--kept-out AREA:VERDICT ...] [--finds AREA:TEXT ...]
                  [--cause AREA:TEXT:COUNT ...] [--not-judged AREA ...]
                  [--cluster]

AREA:CASE asks that AREA failed and names CASE among its failures; AREA
alone after --passes asks that it passed. AREA:VERDICT after --kept-out asks
that AREA's run beside the long reader checked nothing, that the page says
why, and that the area ran again without the long reader, whose run got
VERDICT (passed or failed) and gave the area its verdict. AREA:TEXT after
--finds asks that the page shows a finding of AREA whose detail holds TEXT.
AREA:TEXT:COUNT after --cause asks that the page gives AREA the cause TEXT
with COUNT findings: a number, or the name of one of the area's figures,
whose value it must be. AREA after --not-judged asks that the page
shows AREA not judged, names the durability area that failed, and still
shows its figures. --cluster runs the report with --cluster, which must
show the member-faults area in place of the power-cut one, with the faults
it did and the members' peak memory among its figures; exit status 77
(skipped) where etcd is not installed.
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path


NAMED = 6  # the cases that the page names per cause
PASSING = ("passed", "passed without the long reader")
# The areas whose failure leaves the bench not judged.
DURABILITY = ("kills", "power-cut", "member-faults")
# An area's verdict when its run beside the long reader checked nothing, by
# the verdict of its run without it.
AFTER_KEPT_OUT = {"passed": "passed without the long reader",
                  "failed": "failed"}

# The program that each area runs, beside varnel-report.
PROGRAMS = {"conformance": "varnel-conformance",
            "conformance-strict": "varnel-conformance",
            "kills": "varnel-crashtest", "power-cut": "varnel-powercut",
            "member-faults": "varnel-cluster",
            "stress": "varnel-stress", "bench": "varnel-bench"}


class Page(HTMLParser):
    """The sections of the page: per id, its verdict badge, the badges of
    its table of runs, the cells of every row of its table of causes, its
    sentence on what it found and its text; the areas that the list at the
    top explains; and every outside reference."""

    def __init__(self):
        super().__init__()
        self.sections, self.references, self.svg_bars = {}, [], 0
        self.explained = []
        self.section = None
        self.in_badge = self.in_causes = self.in_findings = False
        self.in_runs = self.in_run_badge = self.in_explanation = False
        self.in_side_by_side = False
        self.row = None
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
        css = attributes.get("class", "")
        if tag == "section":
            self.section = {"verdict": None, "causes": [], "runs": [],
                            "explanation": "", "text": ""}
            self.sections[attributes["id"]] = self.section
        elif tag == "div" and css == "findings":
            self.in_findings = True
        elif tag == "a" and self.in_findings:
            self.explained.append(attributes.get("href", "").lstrip("#"))
        elif tag == "h2":
            self.in_h2 = True
        elif tag == "p" and css == "explanation" and self.section:
            self.in_explanation = True
        elif tag == "span" and self.in_h2 and "verdict" in css:
            self.in_badge = True
        elif tag == "span" and self.in_runs and "verdict" in css:
            self.in_run_badge = True
        elif tag == "table":
            self.in_runs = css == "runs"
            self.in_causes = css == "causes"
            self.in_side_by_side = css == "side-by-side"
        elif tag == "tr":
            self.row = []
        elif tag == "td" and self.row is not None:
            self.row.append("")
            if self.in_side_by_side and len(self.row) == 1:
                self.bench_rows += 1
        elif tag == "rect":
            self.svg_bars += 1

    def handle_endtag(self, tag):
        if tag == "span":
            self.in_badge = self.in_run_badge = False
        elif tag == "h2":
            self.in_h2 = False
        elif tag == "p":
            self.in_explanation = False
        elif tag == "div":
            self.in_findings = False
        elif tag == "table":
            self.in_causes = self.in_side_by_side = self.in_runs = False
        elif tag == "tr":
            if self.in_causes and self.row:
                self.section["causes"].append(self.row)
            self.row = None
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
        elif self.in_explanation:
            self.section["explanation"] += data
        if self.row:
            self.row[-1] += data


def named_cases(cell):
    """The cases that a cause's "found in" cell names, without its "and N
    more"."""
    return re.sub(r" and \d+ more$", "", cell).split(", ")


def causes_problems(name, section, area):
    """Whether the page's causes of an area are report.json's, and count
    every finding once, each under the cause it has."""
    problems = []
    failures = area.get("failures", [])
    causes = area.get("causes", [])
    wanted = [[c["cause"], str(c["count"])] for c in causes]
    got = [row[:2] for row in section["causes"]]
    if got != wanted:
        problems.append(f"{name}: the page gives causes {got}, report.json "
                        f"{wanted}")
    counted = {}
    for failure in failures:
        cause = failure.get("cause")
        counted[cause] = counted.get(cause, 0) + 1
    if counted != {c["cause"]: c["count"] for c in causes}:
        problems.append(f"{name}: the causes' counts {wanted} are not those "
                        f"of its {len(failures)} findings: {counted}")
    for row, cause in zip(section["causes"], causes):
        if named_cases(row[2]) != cause["cases"][:NAMED]:
            problems.append(f"{name}: the page names {row[2]} for a cause "
                            f"found in {cause['cases']}")
    return problems


def check(arguments):
    problems = []
    run = subprocess.run([sys.executable, arguments.report, "--store",
                          arguments.lib, "--out", arguments.out, "--quick"]
                         + (["--cluster"] if arguments.cluster else []),
                         capture_output=True, text=True)
    out = Path(arguments.out)
    report = json.loads((out / "report.json").read_text())
    page = Page()
    page.feed((out / "report.html").read_text())

    areas = {a["name"]: a for a in report["areas"]}
    durability = "member-faults" if arguments.cluster else "power-cut"
    wanted = ["conformance", "conformance-strict", "kills", durability,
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
        problems += section_problems(name, section, areas.get(name, {}))
    failed = [name for name, a in areas.items() if a["verdict"] == "failed"]
    if page.explained != failed:
        problems.append(f"the sentences at the top explain {page.explained}"
                        f", the areas that failed are {failed}")
    for name, program in PROGRAMS.items():
        if not (Path(arguments.report).parent / program).exists() and \
                areas.get(name, {}).get("verdict") != "not run":
            problems.append(f"{name}: {program} is missing, and the area is "
                            "not said to be not run")
    problems += expectation_problems(arguments, areas, page)
    if arguments.cluster:
        problems += fault_figure_problems(areas.get("member-faults", {}))
    problems += bench_problems(areas, page)
    if page.references:
        problems.append(f"the page reaches outside: {page.references}")
    for area in areas.values():
        for output in area.get("outputs", []):
            if not (out / output).is_file():
                problems.append(f"{area['name']}: its output {output} is "
                                "missing")
    return problems, run


def fault_figure_problems(area):
    """The member-faults area names the faults it did and the members'
    peak memory, and how long commits paused after at least one kind."""
    figures = dict(area.get("figures", []))
    problems = []
    if not figures.get("faults"):
        problems.append(f"member-faults: no fault done: {figures}")
    if "a member's peak memory, MiB" not in figures:
        problems.append(f"member-faults: no peak memory: {figures}")
    if not any(name.startswith("longest pause after") for name in figures):
        problems.append(f"member-faults: no pause of commits: {figures}")
    return problems


def section_problems(name, section, area):
    """Whether an area's section agrees with report.json: its verdict, its
    runs, its causes, and why it is not run, not checked or failed."""
    problems = []
    verdict = area.get("verdict")
    if section["verdict"] != verdict:
        problems.append(f"{name}: the page says {section['verdict']}, "
                        f"report.json {verdict}")
    if verdict == "not run" and "not run: this toolkit has no" not in \
            section["text"]:
        problems.append(f"{name}: not run, and the page does not say why")
    if verdict == "not checked" and not section["causes"]:
        problems.append(f"{name}: not checked, and the page does not say "
                        "why")
    if verdict == "failed" and not section["explanation"]:
        problems.append(f"{name}: failed, and the section does not say in a "
                        "sentence what it found")
    runs = [r["verdict"] for r in area.get("runs", [])]
    if len(runs) > 1 and section["runs"] != runs:
        problems.append(f"{name}: the page shows runs {section['runs']}, "
                        f"report.json {runs}")
    if "not checked" in runs and verdict in ("passed", None):
        problems.append(f"{name}: {verdict} after runs {runs}")
    return problems + causes_problems(name, section, area)


def cases_named(section):
    return [case for row in section.get("causes", [])
            for case in named_cases(row[2])]


def expectation_problems(arguments, areas, page):
    """What the test's options ask of the page."""
    problems = []
    missing = {"verdict": None, "causes": [], "text": ""}
    for expectation in arguments.fails:
        name, _, case = expectation.partition(":")
        section = page.sections.get(name, missing)
        if section["verdict"] != "failed" or case not in cases_named(section):
            problems.append(f"{name}: wanted failed with {case} among "
                            f"{cases_named(section)}, got "
                            f"{section['verdict']}")
    for name in arguments.passes:
        if page.sections.get(name, missing)["verdict"] != "passed":
            problems.append(f"{name}: wanted passed")
    for expectation in arguments.finds:
        name, _, text = expectation.partition(":")
        examples = [row[3] for row in page.sections.get(name, missing)[
            "causes"]]
        if not any(text in example for example in examples):
            problems.append(f"{name}: no finding on the page holds {text!r}")
    for expectation in arguments.cause:
        problems += cause_problems(expectation, areas, page)
    for expectation in arguments.kept_out:
        problems += kept_out(expectation, areas, page)
    for name in arguments.not_judged:
        problems += not_judged_problems(name, areas, page)
    return problems


def cause_problems(expectation, areas, page):
    """Whether the page gives AREA the cause TEXT with COUNT findings,
    COUNT a number or the name of one of the area's figures."""
    name, _, rest = expectation.partition(":")
    text, _, count = rest.rpartition(":")
    figures = dict(areas.get(name, {}).get("figures", []))
    wanted = str(figures.get(count, count))
    rows = page.sections.get(name, {"causes": []})["causes"]
    if [text, wanted] not in [row[:2] for row in rows]:
        return [f"{name}: no cause {text!r} with {wanted} findings "
                f"({count}): {[row[:2] for row in rows]}"]
    return []


def not_judged_problems(name, areas, page):
    section = page.sections.get(name, {"verdict": None, "text": ""})
    failed = [a for a in DURABILITY
              if areas.get(a, {}).get("verdict") == "failed"]
    problems = []
    if section["verdict"] != "not judged" or not failed:
        problems.append(f"{name}: wanted not judged beside failed "
                        f"durability, got {section['verdict']} beside "
                        f"{failed} failed")
    if not any(f"Not judged: {a}" in section["text"] for a in failed):
        problems.append(f"{name}: the page does not say which durability "
                        f"area failed: {section['text'][:200]!r}")
    if not page.bench_rows:
        problems.append(f"{name}: not judged, and its figures are gone")
    return problems


def bench_problems(areas, page):
    """The bench passes only beside durability that passed; its figures
    are said to be one run's, with the way to medians; and the table and
    chart show every workload."""
    bench = areas.get("bench", {})
    failed = [a for a in DURABILITY
              if areas.get(a, {}).get("verdict") == "failed"]
    problems = []
    if bench.get("verdict") == "passed" and failed:
        problems.append(f"bench: passed beside {failed} failed")
    if bench.get("verdict") == "not judged" and not failed:
        problems.append("bench: not judged, though no durability area "
                        "failed")
    if not bench.get("stores"):
        return problems
    text = page.sections.get("bench", {"text": ""})["text"]
    if "from one run" not in text or "bench/run" not in text:
        problems.append("bench: the page does not say that its figures come "
                        "from one run, nor where medians come from")
    workloads = bench["stores"][0]["workloads"]
    if page.bench_rows != len(workloads) or page.svg_bars == 0:
        problems.append(f"bench: {page.bench_rows} table rows for "
                        f"{len(workloads)} workloads, {page.svg_bars} "
                        "bars in the chart")
    return problems


def kept_out(expectation, areas, page):
    """Whether the area ran beside the long reader with nothing checked, then
    without it to the verdict wanted, and the page shows both."""
    name, _, wanted = expectation.partition(":")
    runs = areas.get(name, {}).get("runs", [])
    got = [(r["label"], r["verdict"]) for r in runs]
    section = page.sections.get(name, {"verdict": None, "causes": []})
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
    if "beside the long reader" not in cases_named(section):
        problems.append(f"{name}: the page does not say why the run beside "
                        f"the long reader checked nothing: "
                        f"{cases_named(section)}")
    if wanted == "failed" and "without the long reader" not in \
            cases_named(section):
        problems.append(f"{name}: the page lists no failure of the run "
                        f"without the long reader: {cases_named(section)}")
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
    parser.add_argument("--cause", nargs="*", default=[])
    parser.add_argument("--not-judged", nargs="*", default=[])
    parser.add_argument("--cluster", action="store_true")
    arguments = parser.parse_args()
    if arguments.cluster and shutil.which("etcd") is None:
        print("skipped: etcd is not installed (Debian package etcd-server)")
        return 77
    problems, run = check(arguments)
    if problems:
        print("\n".join(problems))
        print(f"varnel-report said:\n{run.stdout}{run.stderr}")
        return 1
    print(run.stdout, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
