#!/usr/bin/env python3
"""TALLYRO's JSON document, CSV listing and picture held against its own report.

The JSON is read back with Python's json module, the CSV with its csv module, and every
SVG of the picture is drawn by a real renderer (rsvg-convert); the drawn bars are
measured in the pixels and must have the heights the report's figures give them.

usage: exports_test.py TALLYRO TESTDATA_DIR
"""
import csv
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TALLYRO = sys.argv[1] if len(sys.argv) > 1 else "tallyro"
TESTDATA = sys.argv[2] if len(sys.argv) > 2 else "analyser/testdata"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run_tallyro(folder, args):
    env = dict(os.environ, TZ="EST5EDT")
    return subprocess.run([TALLYRO] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace")


def decode_png(data):
    """Width, height and rows of RGBA pixels of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        filter_type, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if filter_type == 1:
                line[i] = (line[i] + a) & 0xFF
            elif filter_type == 2:
                line[i] = (line[i] + b) & 0xFF
            elif filter_type == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif filter_type == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[i:i + channels])[:3] for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def render(svg, folder, name):
    path = os.path.join(folder, name + ".svg")
    with open(path, "w", encoding="utf-8") as f:
        f.write(svg)
    png = subprocess.run(["rsvg-convert", path], capture_output=True, check=True).stdout
    return decode_png(png)


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def near(pixel, colour, slack=40):
    return all(abs(p - c) <= slack for p, c in zip(pixel, colour))


def parse_report(text):
    """The report's figures, read from its text as a user would."""
    counters = dict((label.strip(), int(value)) for label, value in
                    re.findall(r"^\t(\S[^\t\n]*?) +(\d+)\n", text, re.M) if not label.startswith("TOTAL"))
    averages = {m[0].strip(): (int(m[1]), int(m[2])) for m in
                re.findall(r"^\t(.+?) +(\d+)     Average size: +(\d+) Bytes$", text, re.M)}
    for label in averages:
        counters.pop(label, None)
    total = int(re.search(r"^\tTOTAL +(\d+)$", text, re.M).group(1))
    rate = re.search(r"^\tIOs per second +([\d.]+)$", text, re.M).group(1)
    executed = re.findall(r"^    (\d\d:\d\d:\d\d\.\d)   (.*)$", text, re.M)
    tables = []
    for heading in ("Small Read and Write repartition", "Large Read and Write repartition"):
        part = text[text.index(heading):]
        tables.append([tuple(int(v) for v in m) for m in
                       re.findall(r"^< +(\d+) +(\d+) +(\d+)  \t +(\d+) +(\d+)$", part, re.M)[:40]])
    hot = []
    if "Sorted List of all the files accessed" in text:
        part = text[text.index("Sorted List of all the files accessed"):]
        for line in part.splitlines()[4:]:
            m = re.match(r"^(.*?) +(\d+) +(\d+) +(\d+) +(\d+)$", line)
            if m:
                hot.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), int(m.group(5))))
    return dict(counters=counters, averages=averages, total=total, rate=rate, executed=executed,
                tables=tables, hot=hot)


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tallyro_exports_")
        shutil.copy(os.path.join(TESTDATA, "monday.log"), cls.dir)
        r = run_tallyro(cls.dir, ["monday.log", "/O", "/HOTFILES", "/JSON", "/CSV", "/PICTURE"])
        assert r.returncode == 0, r.stdout + r.stderr
        read = lambda name: read_text(os.path.join(cls.dir, name))
        cls.report = parse_report(read("monday.out"))
        cls.doc = json.loads(read("monday.json"))
        with open(os.path.join(cls.dir, "monday.csv"), newline="", encoding="utf-8") as f:
            cls.rows = list(csv.DictReader(f))
        cls.html = read("monday.html")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_json_holds_every_figure_of_the_report(self):
        doc, rep = self.doc, self.report
        self.assertEqual(doc["schema_version"], 2)
        self.assertEqual(doc["records"], rep["total"])
        self.assertEqual("%.2f" % doc["ios_per_second"], rep["rate"])
        shown = {c["label"]: c["value"] for c in doc["counters"].values() if c["value"] != 0}
        self.assertEqual(shown, rep["counters"])
        self.assertEqual(len(doc["counters"]), 21)
        # Each counter under what it counts, as a script asks for it.
        self.assertEqual(doc["counters"]["OpenFile"],
                         {"counter": "OpenFileCnt", "label": "Open File", "value": rep["counters"].get("Open File", 0)})
        self.assertEqual(doc["counters"]["Exec"]["counter"], "ExecCnt")
        averages = {d["label"]: (d["count"], d["average"]) for d in doc["distributions"] if d["count"] != 0}
        self.assertEqual(averages, rep["averages"])
        by_name = {d["name"]: d for d in doc["distributions"]}
        for table, names in zip(rep["tables"], (("SmallRead", "RandSmallRead", "SmallWrite", "RandSmallWrite"),
                                                ("BigRead", "RandBigRead", "BigWrite", "RandBigWrite"))):
            self.assertEqual(len(table), 40)
            for i, row in enumerate(table):
                self.assertEqual(row[0], by_name[names[0]]["rows"][i]["below"])
                self.assertEqual(row[1:], tuple(by_name[n]["rows"][i]["count"] for n in names))
        self.assertEqual([(e["time"], e["program"]) for e in doc["executed"]], rep["executed"])
        self.assertTrue(rep["hot"])
        self.assertEqual([(h["name"], h["open"], h["read"], h["write"], h["total"]) for h in doc["hot_files"]],
                         rep["hot"])

    def test_csv_has_one_row_per_record_and_its_calls_add_up_to_the_counters(self):
        self.assertEqual(len(self.rows), self.report["total"])
        self.assertEqual([int(r["record"]) for r in self.rows], list(range(1, len(self.rows) + 1)))
        calls = {}
        for r in self.rows:
            key = r["call"] + (" dummy" if r["note"] == "dummy close" else "")
            if not r["note"].startswith("skipped"):
                calls[key] = calls.get(key, 0) + 1
        counters = {c["label"]: c["value"] for c in self.doc["counters"].values()}
        self.assertEqual(calls.get("OpenFile", 0) + calls.get("Extended Open", 0), counters["Open File"])
        self.assertEqual(calls.get("CloseFile", 0), counters["Real Close File"])
        self.assertEqual(calls.get("CloseFile dummy", 0), counters["Dummy Close File"])
        self.assertEqual(calls.get("LseekFile", 0), counters["Lseek"])
        self.assertEqual(calls.get("ExecuteFile", 0), counters["Execute file"])
        self.assertEqual(calls.get("FindNext", 0), counters["Find Next"])
        sizes = [int(r["size"]) for r in self.rows if r["call"] == "ReadFile" and r["name"] and
                 not r["name"].upper().startswith("LPT") and not r["note"]]
        reads = [d for d in self.doc["distributions"] if "Read" in d["name"]]
        self.assertEqual(len(sizes), sum(d["count"] for d in reads))
        self.assertEqual(sum(sizes), sum(d["total"] for d in reads))

    def test_picture_is_self_contained(self):
        self.assertNotIn("<script", self.html)
        self.assertEqual(re.findall(r"(?:src|href)=", self.html), [])
        self.assertEqual(set(re.findall(r"https?://[^\"' ]+", self.html)), {"http://www.w3.org/2000/svg"})

    def test_drawn_distributions_have_the_reports_bars(self):
        svgs = re.findall(r"<svg[^>]*class=\"distribution\".*?</svg>", self.html, re.S)
        drawn = [d for d in self.doc["distributions"] if d["count"] != 0]
        self.assertEqual([re.search(r'data-name="([^"]+)"', svg).group(1) for svg in svgs],
                         [d["label"] for d in drawn])
        empty = re.search(r'<p class="empty">No transfers: (.*)\.</p>', self.html).group(1)
        self.assertEqual(empty.split(", "), [d["label"] for d in self.doc["distributions"] if d["count"] == 0])
        by_label = {d["label"]: d for d in drawn}
        drawn_any = False
        for n, svg in enumerate(svgs):
            label = re.search(r'data-name="([^"]+)"', svg).group(1)
            x0, y0, plot_w, plot_h = (int(v) for v in re.search(r'data-plot="([^"]+)"', svg).group(1).split())
            top = int(re.search(r'data-top="(\d+)"', svg).group(1))
            bars = re.findall(r'<rect class="bar" x="(\d+)" y="[\d.]+" width="(\d+)" height="[\d.]+" '
                              r'fill="(#[0-9a-f]{6})" data-count="(\d+)"', svg)
            counts = [int(b[3]) for b in bars]
            self.assertEqual(counts, [r["count"] for r in by_label[label]["rows"]], label)
            self.assertGreaterEqual(top, max(counts))
            width, height, pixels = render(svg, self.dir, "distribution%d" % n)
            for x, w, colour, count in bars:
                column = int(x) + int(w) // 2
                filled = sum(1 for y in range(y0, y0 + plot_h) if near(pixels[y][column], hex_colour(colour)))
                expected = int(count) / top * plot_h
                self.assertLessEqual(abs(filled - expected), 2, (label, x, count, filled, expected))
                drawn_any = drawn_any or filled > 0
        self.assertTrue(drawn_any, "no bar was drawn at all")

    def test_drawn_activity_and_hot_files_match_the_counts(self):
        activity = re.search(r"<svg[^>]*class=\"activity\".*?</svg>", self.html, re.S).group(0)
        drawn = {kind: sum(int(v) for v in re.findall(r'class="%s"[^>]*data-count="(\d+)"' % kind, activity))
                 for kind in ("reads", "writes", "others")}
        self.assertEqual(drawn["reads"], sum(1 for r in self.rows if r["code"] == "3F"))
        self.assertEqual(drawn["writes"], sum(1 for r in self.rows if r["code"] == "40"))
        self.assertEqual(sum(drawn.values()), sum(1 for r in self.rows if r["code"] != "FF"))
        width, height, pixels = render(activity, self.dir, "activity")
        ink = sum(1 for row in pixels for p in row if p != (255, 255, 255))
        self.assertGreater(ink, 500, "the activity picture is blank")
        self.assertGreater(sum(1 for row in pixels for p in row if near(p, hex_colour("#3366cc"))), 20)

        bars = re.findall(r"<svg[^>]*class=\"hotbar\".*?</svg>", self.html, re.S)
        totals = [int(re.search(r'class="hotfile"[^>]*data-count="(\d+)"', bar).group(1)) for bar in bars]
        self.assertEqual(totals, [h[4] for h in self.report["hot"]][:25])
        more = re.search(r'<p class="more">(\d+) more files', self.html)
        self.assertEqual(int(more.group(1)) if more else 0, max(0, len(self.report["hot"]) - 25))
        colours = [hex_colour(c) for c in ("#8c8c8c", "#3366cc", "#dc6b19")]
        for bar in bars[:3]:
            # Each bar, measured along its middle row, is as long as its count makes it
            # against the longest one, and has its reads and writes in their colours.
            length = float(re.search(r'class="hotfile" x="0" y="0" width="([\d.]+)"', bar).group(1))
            width, height, pixels = render(bar, self.dir, "hotbar")
            filled = sum(1 for x in range(width) if any(near(pixels[height // 2][x], c, 20) for c in colours))
            self.assertLessEqual(abs(filled - length), 2, (filled, length))
            for kind, colour in (("reads", "#3366cc"), ("writes", "#dc6b19")):
                part = float(re.search(r'width="([\d.]+)" height="\d+" fill="%s"><title>[\d,]+ %s<' % (colour, kind),
                                       bar).group(1))
                seen = sum(1 for x in range(width) if near(pixels[height // 2][x], hex_colour(colour), 20))
                self.assertLessEqual(abs(seen - part), 2, (kind, seen, part))

    def test_runs_are_marked_with_their_start_times(self):
        starts = re.findall(r"^Capture start at \S+  (\d\d:\d\d:\d\d)$", read_text(os.path.join(self.dir, "monday.out")),
                            re.M)
        self.assertEqual(len(starts), 2)
        activity = re.search(r"<svg[^>]*class=\"activity\".*?</svg>", self.html, re.S).group(0)
        self.assertEqual(re.findall(r'<text class="run"[^>]*>([^<]*)<', activity), starts)
        self.assertEqual(re.findall(r"Run \d from (\d\d:\d\d:\d\d)", self.html), starts)


def record(ticks, body):
    return bytes([4 + len(body)]) + struct.pack("<I", ticks) + body


class Edges(unittest.TestCase):
    def test_names_with_control_characters_and_bytes_that_are_no_utf8(self):
        folder = tempfile.mkdtemp(prefix="tallyro_names_")
        try:
            name = b"/w/\x1b[31mred,\"q\"\xff.txt"
            log = record(0, b"\xff" + struct.pack("<i", 730995300))
            log += record(1, b"\x3d\x05\x07" + name + b"\x00") + record(2, b"\x3f\x05\x07" + struct.pack("<H", 9))
            with open(os.path.join(folder, "n.log"), "wb") as f:
                f.write(log)
            r = run_tallyro(folder, ["n.log", "/O", "/HOTFILES", "/JSON", "/CSV", "/PICTURE"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            shown = '/w/\\x1B[31mred,"q"\\xFF.txt'
            doc = json.loads(read_text(os.path.join(folder, "n.json")))
            self.assertEqual(doc["hot_files"][0]["name"], shown)
            with open(os.path.join(folder, "n.csv"), newline="", encoding="utf-8") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([r["name"] for r in rows if r["call"] == "ReadFile"], [shown])
            html = read_text(os.path.join(folder, "n.html"))
            self.assertIn("/w/\\x1B[31mred,&quot;q&quot;\\xFF.txt", html)
            for text in (html, read_text(os.path.join(folder, "n.json"))):
                self.assertFalse(any(ord(c) < 0x20 and c not in "\n" for c in text))
        finally:
            shutil.rmtree(folder)

    def test_reads_past_4_gib_keep_exact_totals(self):
        folder = tempfile.mkdtemp(prefix="tallyro_big_")
        try:
            log = record(0, b"\xff" + struct.pack("<i", 730995300))
            log += record(1, b"\x3d\x05\x07/w/big\x00")
            log += record(2, b"\x3f\x05\x07" + struct.pack("<H", 65535)) * 70000
            with open(os.path.join(folder, "big.log"), "wb") as f:
                f.write(log)
            r = run_tallyro(folder, ["big.log", "/O", "/JSON"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            doc = json.loads(read_text(os.path.join(folder, "big.json")))
            big = next(d for d in doc["distributions"] if d["name"] == "BigRead")
            self.assertEqual((big["count"], big["total"]), (70000, 70000 * 65535))
            self.assertIn("\tSeq Large Read      70000     Average size:  65535 Bytes\n",
                          read_text(os.path.join(folder, "big.out")))
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
