#!/usr/bin/python3
"""The iris report's page in a real browser at 1300 px width: headless
Chromium loads index.html from disk (no network), the test checks that it
loaded without errors, that the recommendation comes first, that the summary
table marks the expected best counts, that every count has its scatters (by
cluster and by class), its labelled size bars and its class table, and keeps
a screenshot. A copy of the page with a measuring script appended reads the
rendered size of every text from the DOM, inside the inlined SVG too (its
font size times the scale the drawing is shown at): none below 12 px, and
no tick label in scientific or "(x10^k)" form."""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

tree, chromium, shot = sys.argv[1], sys.argv[2], sys.argv[3]
report = os.path.abspath(f"{tree}/dats/iris-report")
page = f"{report}/index.html"
# FCM & AGG on iris with the species as labels, counts 2 to 4.
EXPECTED_BEST = {"FHV": "4", "PC": "2", "PE": "2", "XB": "2", "APD": "2", "PD": "4", "ARI": "3",
                 "FS": "2", "BIC": "4"}
COUNTS = ["2", "3", "4"]
SMALLEST_TEXT_PX = 12.0
WIDTH = 1300

# Appended to a copy only: the page itself has no script.
MEASURE = """<script>
const texts = [];
for (const el of document.querySelectorAll('body *')) {
  if (el.closest('svg') && el.tagName !== 'text') continue;
  const own = [...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim() !== '');
  if (el.tagName !== 'text' && !own) continue;
  let px = parseFloat(getComputedStyle(el).fontSize);
  if (el.tagName === 'text') {
    const m = el.getScreenCTM();
    px *= Math.sqrt(m.a * m.a + m.b * m.b);
  }
  texts.push({tag: el.tagName, text: el.textContent.trim().slice(0, 40), px: px,
              svg: el.tagName === 'text'});
}
const ids = [...document.querySelectorAll('[id]')].map(e => e.id);
const out = document.createElement('pre');
out.id = 'measured';
out.textContent = JSON.stringify({texts: texts, ids: ids, width: document.documentElement.scrollWidth});
document.body.appendChild(out);
</script>
"""

profile = tempfile.mkdtemp(prefix="fuzzclust-chromium-")
measured_dir = tempfile.mkdtemp(prefix="fuzzclust-page-")
measured_page = f"{measured_dir}/index.html"
with open(page) as f:
    html = f.read()
with open(measured_page, "w") as f:
    f.write(html.replace("</body>", MEASURE + "</body>"))
flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
         f"--window-size={WIDTH},5200", "--hide-scrollbars"]
if os.geteuid() == 0:
    flags.append("--no-sandbox")


def chromium_run(extra, target):
    return subprocess.run([chromium, *flags, *extra, f"file://{target}"], capture_output=True,
                          text=True, timeout=90)


try:
    dom = chromium_run(["--dump-dom"], page)
    measured = chromium_run(["--dump-dom"], measured_page)
    picture = chromium_run([f"--screenshot={shot}"], page)
finally:
    shutil.rmtree(profile, ignore_errors=True)
    shutil.rmtree(measured_dir, ignore_errors=True)

failures = []
for what, run in (("dump-dom", dom), ("screenshot", picture), ("measure", measured)):
    if run.returncode != 0:
        failures.append(f"chromium {what} ended with {run.returncode}")
    for line in run.stderr.splitlines():
        # Page errors: console messages, failed loads, uncaught exceptions.
        if "CONSOLE" in line or "Uncaught" in line or "net::ERR" in line or "Failed to load" in line:
            failures.append(f"chromium {what}: {line}")
if not os.path.exists(shot) or os.path.getsize(shot) < 10000:
    failures.append("no screenshot")
# The axes are named after the columns the import recorded.
if "petal_length" not in dom.stdout:
    failures.append("no column name of iris.columns on the axes")
if re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", html) or "<script" in html:
    failures.append("the page refers to something outside itself or runs a script")

# Every text at least 12 px as shown; every id once (an id twice would make
# every drawing clip to the first one's frame); plain tick labels.
found = re.search(r'<pre id="measured">(.*?)</pre>', measured.stdout, re.S)
if not found:
    failures.append("the measuring script left nothing")
else:
    m = json.loads(found.group(1).replace("&quot;", '"').replace("&lt;", "<")
                   .replace("&gt;", ">").replace("&amp;", "&"))
    small = [t for t in m["texts"] if t["px"] < SMALLEST_TEXT_PX - 1e-6]
    if small:
        failures.append(f"{len(small)} texts below {SMALLEST_TEXT_PX} px, e.g. {small[:3]}")
    svg_texts = [t for t in m["texts"] if t["svg"]]
    if len(svg_texts) < 100:
        failures.append(f"only {len(svg_texts)} texts measured inside the drawings")
    twice = sorted({i for i in m["ids"] if m["ids"].count(i) > 1})
    if twice:
        failures.append(f"ids used more than once: {twice[:5]}")
    scientific = [t["text"] for t in svg_texts
                  if re.search(r"x10|\u00d710|\de[+-]\d", t["text"])]
    if scientific:
        failures.append(f"tick labels not plain: {scientific[:5]}")
    if m["width"] > WIDTH:
        failures.append(f"page {m['width']} px wide at a window of {WIDTH}")


class Page(HTMLParser):
    """The page's structure: the first element of the body, the summary's
    best marks, and per figure its kind, count and the texts of its drawing."""

    def __init__(self):
        super().__init__()
        self.first = None
        self.best = {}
        self.rows = []
        self.recommended = []
        self.figures = []      # (class, data-count or data-index, [texts])
        self.class_tables = []
        self.count = None
        self.in_summary = False
        self.in_svg_text = False
        self.figure = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if self.first is None and tag not in ("html", "head", "meta", "title", "style", "body"):
            self.first = (tag, a.get("id"))
        if tag == "table" and a.get("id") == "summary":
            self.in_summary = True
        if tag == "table" and "classes" in classes:
            self.class_tables.append(a.get("data-count"))
        if self.in_summary and tag == "tr" and "data-count" in a:
            self.count = a["data-count"]
            self.rows.append(self.count)
            if "recommended" in classes:
                self.recommended.append(self.count)
        if self.in_summary and tag == "td" and "best" in classes:
            self.best.setdefault(a.get("data-index"), []).append(self.count)
        if tag == "figure":
            self.figure = (classes[0] if classes else "", a.get("data-count") or a.get("data-index"), [])
            self.figures.append(self.figure)
        if tag == "text":
            self.in_svg_text = True

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_summary = False
        if tag == "figure":
            self.figure = None
        if tag == "text":
            self.in_svg_text = False

    def handle_data(self, data):
        if self.figure is not None and self.in_svg_text and data.strip():
            self.figure[2].append(data.strip())


p = Page()
p.feed(dom.stdout)
if p.first != ("section", "recommendation"):
    failures.append(f"the page begins with {p.first}, not the recommendation")
recommendation = re.search(r'<section id="recommendation">(.*?)</section>', dom.stdout, re.S)
if not recommendation or "Empfehlung fuer iris: 2 Cluster" not in recommendation.group(1):
    failures.append("the recommendation does not name 2 clusters")
if p.rows != COUNTS:
    failures.append(f"summary rows {p.rows}, expected {COUNTS}")
if p.recommended != ["2"]:
    failures.append(f"recommended rows {p.recommended}")
for index, count in EXPECTED_BEST.items():
    if p.best.get(index) != [count]:
        failures.append(f"best {index}: {p.best.get(index)}, expected {count}")


def figures(kind):
    return [f for f in p.figures if f[0] == kind]


for kind in ("scatter", "scatter-classes", "sizes"):
    if [f[1] for f in figures(kind)] != COUNTS:
        failures.append(f"{kind} figures {[f[1] for f in figures(kind)]}, expected one per count")
if sorted(f[1] for f in figures("index-plot")) != sorted(EXPECTED_BEST):
    failures.append(f"index plots {[f[1] for f in figures('index-plot')]}")
empty = [f[:2] for f in p.figures if not f[2]]
if empty:
    failures.append(f"figures without a drawing: {empty}")
if p.class_tables != COUNTS:
    failures.append(f"class tables {p.class_tables}, expected one per count")
# Every bar labelled: each cluster's size is a text of its count's bars.
with open(f"{report}/summary.csv") as f:
    sizes = {r["clusters"]: r["sizes"].split() for r in csv.DictReader(f)}
for kind, count, texts in figures("sizes"):
    unlabelled = [s for s in sizes[count] if s not in texts]
    if unlabelled:
        failures.append(f"c={count}: bars without their size {unlabelled}")

# The deciding index first, with the rule's bound drawn and labelled.
index_plots = figures("index-plot")
if not index_plots or index_plots[0][1] != "FS":
    failures.append(f"first index plot {index_plots[0][1] if index_plots else None}, not FS")
elif not any(t.startswith("0.25") for t in index_plots[0][2]):
    failures.append(f"no 0.25 line labelled on FS: {index_plots[0][2]}")

# Per count (FCM & AGG has variances): one closed ellipse per cluster on the
# scatter by cluster, in the cluster's colour; each class in the colour of
# the cluster most of its records fall in where those clusters differ, a
# class without a cluster of its own in a colour no cluster wears; and the
# centres as the model file holds them.
ELLIPSE = re.compile(r'<polyline stroke-width="1.5[^"]*" stroke="#([0-9A-Fa-f]{6})"[^>]*fill="none" '
                     r'points="([^"]*)"')
KEY = re.compile(r'<span class="key" style="background:#([0-9a-f]{6})"></span>([^<]*?) ')
for count in COUNTS:
    scatter = re.search(rf'<figure class="scatter" data-count="{count}">(.*?)</figure>', html, re.S)
    rings = ELLIPSE.findall(scatter.group(1)) if scatter else []
    colours = [c.lower() for c, _ in rings]
    if len(rings) != int(count) or len(set(colours)) != int(count):
        failures.append(f"c={count}: ellipses in colours {colours}")
        continue
    for _, points in rings:
        pts = points.split()
        if len(pts) < 32 or pts[0] != pts[-1]:
            failures.append(f"c={count}: an ellipse of {len(pts)} points, open or coarse")
    legend = re.search(rf'<figure class="scatter-classes" data-count="{count}">.*?<figcaption>(.*?)'
                       r'</figcaption>', html, re.S)
    keys = {name: colour for colour, name in KEY.findall(legend.group(1))} if legend else {}
    with open(f"{report}/irisc{count}-classes.csv") as f:
        rows = list(csv.reader(f))[1:]
    majority = {r[0]: max(range(int(count)), key=lambda i: (int(r[1 + i]), -i)) for r in rows}
    claimed = list(majority.values())
    for name, cluster in majority.items():
        if claimed.count(cluster) == 1 and keys.get(name) != colours[cluster]:
            failures.append(f"c={count}: class {name} in {keys.get(name)}, its cluster {cluster + 1} "
                            f"in {colours[cluster]}")
    if len(set(claimed)) < len(claimed) and not set(keys.values()) - set(colours):
        failures.append(f"c={count}: a class without a cluster of its own wears a cluster's colour")
    with open(f"{report}/irisc{count}-model.csv") as f:
        centres = [[float(v) for v in r[2:]] for r in csv.reader(f) if r[1:2] == ["centre"]]
    table = re.search(rf'<table class="centres" data-count="{count}">(.*?)</table>', html, re.S)
    shown = [[float(v) for v in re.findall(r'<td title="([^"]*)"', tr)]
             for tr in re.findall(r"<tr><th>\d+</th>(.*?)</tr>", table.group(1))] if table else []
    if shown != centres:
        failures.append(f"c={count}: centres on the page {shown}, in the model file {centres}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"page loads cleanly; texts at least {SMALLEST_TEXT_PX} px; screenshot {shot}")
