#!/usr/bin/python3
"""The iris report's page in a real browser: headless Chromium loads
index.html from disk (no network), the test checks that it loaded without
errors, that the summary table marks the expected best counts and that there
is one scatter per cluster count, and keeps a screenshot."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

tree, chromium, shot = sys.argv[1], sys.argv[2], sys.argv[3]
page = os.path.abspath(f"{tree}/dats/iris-report/index.html")
# FCM & AGG on iris with the species as labels, counts 2 to 4.
EXPECTED_BEST = {"FHV": "4", "PC": "2", "PE": "2", "XB": "2", "APD": "2", "PD": "4", "ARI": "3"}
COUNTS = ["2", "3", "4"]

profile = tempfile.mkdtemp(prefix="fuzzclust-chromium-")
flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0"]
if os.geteuid() == 0:
    flags.append("--no-sandbox")


def chromium_run(extra):
    return subprocess.run([chromium, *flags, *extra, f"file://{page}"], capture_output=True,
                          text=True, timeout=90)


try:
    dom = chromium_run(["--dump-dom"])
    picture = chromium_run([f"--screenshot={shot}", "--window-size=1300,5200",
                            "--hide-scrollbars"])
finally:
    shutil.rmtree(profile, ignore_errors=True)

failures = []
for what, run in (("dump-dom", dom), ("screenshot", picture)):
    if run.returncode != 0:
        failures.append(f"chromium {what} ended with {run.returncode}")
    for line in run.stderr.splitlines():
        # Page errors: console messages, failed loads, uncaught exceptions.
        if "CONSOLE" in line or "Uncaught" in line or "net::ERR" in line or "Failed to load" in line:
            failures.append(f"chromium {what}: {line}")
if not os.path.exists(shot) or os.path.getsize(shot) < 10000:
    failures.append("no screenshot")
html = open(page).read()
# The axes are named after the columns the import recorded.
if "petal_length" not in dom.stdout:
    failures.append("no column name of iris.columns on the axes")
if re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", html):
    failures.append("the page refers to something outside itself")


class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.best = {}
        self.rows = []
        self.scatters = []
        self.index_plots = []
        self.count = None
        self.in_summary = False
        self.open_figure = None
        self.svg_in_figure = set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "table" and a.get("id") == "summary":
            self.in_summary = True
        if self.in_summary and tag == "tr" and "data-count" in a:
            self.count = a["data-count"]
            self.rows.append(self.count)
        if self.in_summary and tag == "td" and "best" in classes:
            self.best.setdefault(a.get("data-index"), []).append(self.count)
        if tag == "figure" and "scatter" in classes:
            self.scatters.append(a.get("data-count"))
            self.open_figure = ("scatter", a.get("data-count"))
        if tag == "figure" and "index-plot" in classes:
            self.index_plots.append(a.get("data-index"))
            self.open_figure = ("index", a.get("data-index"))
        if tag == "svg" and self.open_figure:
            self.svg_in_figure.add(self.open_figure)

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_summary = False
        if tag == "figure":
            self.open_figure = None


p = Page()
p.feed(dom.stdout)
if p.rows != COUNTS:
    failures.append(f"summary rows {p.rows}, expected {COUNTS}")
for index, count in EXPECTED_BEST.items():
    if p.best.get(index) != [count]:
        failures.append(f"best {index}: {p.best.get(index)}, expected {count}")
if p.scatters != COUNTS:
    failures.append(f"scatters {p.scatters}, expected one per count {COUNTS}")
if sorted(p.index_plots) != sorted(EXPECTED_BEST):
    failures.append(f"index plots {p.index_plots}")
missing = [f for f in [("scatter", c) for c in COUNTS] + [("index", i) for i in EXPECTED_BEST]
           if f not in p.svg_in_figure]
if missing:
    failures.append(f"figures without a drawing: {missing}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"page loads cleanly; screenshot {shot}")
