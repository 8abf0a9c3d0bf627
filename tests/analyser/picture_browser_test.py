#!/usr/bin/env python3
"""TALLYRO's picture as headless Chromium lays it out, 1400 and 400 px wide, and prints it.

A copy of the page gets a probe script (the page itself has none) that writes what the
browser laid out into the document; --dump-dom hands that back. Checked from it: nothing
is wider than the window, the charts' labels stay readable, the figures tables hold the
report's numbers, and a name with markup and control characters stays text.

usage: picture_browser_test.py TALLYRO TESTDATA_DIR   (exit 77, skipped, without Chromium)
"""
import html
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from exports_test import parse_report, read_text, record, run_tallyro

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")
TESTDATA = sys.argv[2] if len(sys.argv) > 2 else "analyser/testdata"
WIDTHS = (1400, 400)

PROBE = """<script>
(() => {
  const view = document.documentElement.clientWidth;
  let right = 0, widest = "";
  for (const e of document.body.querySelectorAll("*")) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.right > right) { right = r.right; widest = e.tagName + " " + (e.getAttribute("class") || ""); }
  }
  const smallest = {};
  for (const svg of document.querySelectorAll("svg[class]")) {
    for (const t of svg.querySelectorAll("text")) {
      const h = t.getBoundingClientRect().height;
      const kind = svg.getAttribute("class");
      if (h > 0 && !(smallest[kind] <= h)) smallest[kind] = h;
    }
  }
  const rows = id => [...document.querySelectorAll("table#" + id + " tbody tr")].map(
      tr => [...tr.children].map(c => c.textContent));
  parent.postMessage(JSON.stringify({
    view, scroll: document.documentElement.scrollWidth, right, widest, smallest,
    capture: rows("capture"), calls: rows("calls"), transfers: rows("transfers"),
    names: [...document.querySelectorAll("ol.hot .name")].map(e => e.textContent),
    programs: [...document.querySelectorAll("section.programs td.name")].map(e => e.textContent),
    tags: [...new Set([...document.body.querySelectorAll("*")].map(e => e.tagName.toLowerCase()))],
    scripts: document.scripts.length}), "*");
})();
</script>"""


def chromium(folder, *args):
    profile = tempfile.mkdtemp(prefix="profile_", dir=folder)
    command = [BROWSER, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile] + list(args)
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=120,
                          stdin=subprocess.DEVNULL)


# Headless windows are at least 500 px wide, so the page is laid out in a frame of the
# width asked for; its probe hands what it saw to the frame's parent, which --dump-dom shows.
FRAME = """<!DOCTYPE html><html><body style="margin:0"><script>
addEventListener("message", e => {
  const out = document.createElement("pre"); out.id = "probe"; out.textContent = e.data;
  document.body.appendChild(out);
});
</script><iframe src="%s" style="border:0;width:%dpx;height:1000px"></iframe></body></html>"""


def laid_out(folder, page, width):
    """What the probe saw of `page` in a frame `width` px wide."""
    probed = os.path.join(folder, "probed_%d.html" % width)
    with open(probed, "w", encoding="utf-8") as f:
        f.write(read_text(page).replace("</body>", PROBE + "</body>"))
    frame = os.path.join(folder, "frame_%d.html" % width)
    with open(frame, "w", encoding="utf-8") as f:
        f.write(FRAME % (os.path.basename(probed), width))
    r = chromium(folder, "--window-size=1600,1000", "--virtual-time-budget=5000", "--dump-dom", "file://" + frame)
    m = re.search(r'<pre id="probe">(.*?)</pre>', r.stdout, re.S)
    assert m, "no probe result at %d px: %s" % (width, r.stderr[-2000:])
    return json.loads(html.unescape(m.group(1)))


def digits(text):
    return text.replace(",", "")


class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tallyro_browser_")
        shutil.copy(os.path.join(TESTDATA, "monday.log"), cls.dir)
        r = run_tallyro(cls.dir, ["monday.log", "/O", "/HOTFILES", "/PICTURE"])
        assert r.returncode == 0, r.stdout + r.stderr
        cls.report_text = read_text(os.path.join(cls.dir, "monday.out"))
        cls.report = parse_report(cls.report_text)
        cls.seen = {w: laid_out(cls.dir, os.path.join(cls.dir, "monday.html"), w) for w in WIDTHS}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_nothing_is_cut_and_the_labels_stay_readable_at_either_width(self):
        for width, seen in self.seen.items():
            with self.subTest(width=width):
                self.assertLessEqual(width - 20, seen["view"])  # less a scrollbar
                self.assertLessEqual(seen["view"], width)
                self.assertLessEqual(seen["scroll"], seen["view"])
                self.assertLessEqual(seen["right"], seen["view"], seen["widest"])
                self.assertEqual(set(seen["smallest"]), {"activity", "distribution"})
                for kind, height in seen["smallest"].items():
                    self.assertGreaterEqual(height, 9, (kind, height))

    def test_figures_tables_hold_the_reports_numbers(self):
        rep = self.report
        start, end = re.search(r"Start time: (\S+)\n +End Time: +(\S+)", self.report_text).groups()
        elapsed = re.search(r"Elapsed Time: (.*?)   \((\d+ sec)\)", self.report_text)
        for width, seen in self.seen.items():
            with self.subTest(width=width):
                capture = dict(seen["capture"])
                self.assertEqual(capture["Input file"], "monday.log")
                self.assertEqual((capture["Start time"], capture["End time"]), (start, end))
                self.assertEqual(capture["Elapsed time"], "%s (%s)" % elapsed.groups())
                self.assertEqual(int(digits(capture["TOTAL"])), rep["total"])
                self.assertEqual(digits(capture["IOs per second"]), rep["rate"])
                # The rate is the records over the exact elapsed time the table shows.
                exact = float(capture["Exact elapsed time"].split()[0])
                self.assertAlmostEqual(rep["total"] / exact, float(rep["rate"]), delta=float(rep["rate"]) * 0.005)
                self.assertEqual(int(capture["Capture runs"]), self.report_text.count("Capture start at"))
                self.assertEqual({label: int(digits(v)) for label, v in seen["calls"]}, rep["counters"])
                self.assertEqual({row[0]: (int(digits(row[1])), int(digits(row[2]))) for row in seen["transfers"]},
                                 rep["averages"])

    def test_the_hot_files_shown_are_the_reports_first(self):
        for width, seen in self.seen.items():
            with self.subTest(width=width):
                self.assertEqual(seen["names"], [h[0] for h in self.report["hot"]][:25])

    def test_prints_on_a4(self):
        pdf = os.path.join(self.dir, "monday.pdf")
        r = chromium(self.dir, "--no-pdf-header-footer", "--print-to-pdf=" + pdf,
                     "file://" + os.path.join(self.dir, "monday.html"))
        self.assertTrue(os.path.exists(pdf), r.stderr[-2000:])
        with open(pdf, "rb") as f:
            data = f.read()
        boxes = {tuple(round(float(v)) for v in box.split()) for box in
                 re.findall(rb"/MediaBox\s*\[\s*([\d.\s]+?)\s*\]", data)}
        self.assertEqual(boxes, {(0, 0, 595, 842)})  # A4 in points
        self.assertGreaterEqual(len(re.findall(rb"/Type\s*/Page\b", data)), 2)


class Names(unittest.TestCase):
    def test_a_name_with_markup_and_control_characters_is_shown_as_text(self):
        folder = tempfile.mkdtemp(prefix="tallyro_browser_names_")
        try:
            name = b"/w/<i>x</i>&amp;<script>alert(1)</script>\x07\x1b[2J.txt"
            log = record(0, b"\xff" + struct.pack("<i", 730995300))
            log += record(1, b"\x3d\x05\x07" + name + b"\x00") + record(2, b"\x3f\x05\x07" + struct.pack("<H", 9))
            log += record(3, b"\x4b" + name + b"\x00")
            with open(os.path.join(folder, "n.log"), "wb") as f:
                f.write(log)
            r = run_tallyro(folder, ["n.log", "/O", "/PICTURE"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            seen = laid_out(folder, os.path.join(folder, "n.html"), 400)
            shown = "/w/<i>x</i>&amp;<script>alert(1)</script>\\x07\\x1B[2J.txt"
            self.assertEqual(seen["names"], [shown])
            self.assertNotIn("i", seen["tags"])
            self.assertEqual(seen["scripts"], 1)  # the probe alone
            self.assertLessEqual(seen["scroll"], seen["view"])
            self.assertEqual(seen["programs"], [shown])
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    if BROWSER is None:
        print("SKIPPED: no chromium on PATH (scripts/install-deps.sh installs it)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
