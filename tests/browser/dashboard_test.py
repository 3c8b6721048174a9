#!/usr/bin/env python3
"""The line's dashboard in headless Chromium, against a ledger filled through
the ledger's own interface (tests/browser/dashboard_fixture.cpp):

  dashboard_test.py postgres|sqlite --cli BRENLOW_CLI --fixture FIXTURE

Checks the per-station numbers, both charts drawn, the MAC ledger's numbers,
a serial number's runs with their steps, hostile texts shown as text with no
script run, a new run appearing without a reload, malformed and oversized
requests answered 4xx while the server goes on, no password anywhere, and a
clean end on SIGINT."""

import argparse
import datetime
import http.client
import json
import os
import selectors
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_support  # noqa: E402

HOSTILE_SERIAL = "<script>alert(1)</script>"
HOSTILE_MODEL = "IPC \"Pro\" 'X' <i>"
HOSTILE_MESSAGE = "<img src=x onerror=alert(2)>"
HOSTILE_STATION = "st\"<b>C</b>"
SECRET = "fixture-secret-7f3a"
# Generous: the page refreshes every second; the bound only keeps a broken page
# from hanging the test (the latency itself is measured in bench/).
WAIT_S = 30

ARGS = None


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)


def expected_stations(data, now):
    """Per station as the page should show it, from the fixture's own list of
    runs (the dashboard runs with TZ=UTC, so today starts at UTC midnight)."""
    hour_start = now - datetime.timedelta(hours=1)
    today = now.replace(hour=0, minute=0, second=0, microsecond=0)
    stations = {}
    first = {}
    for run in sorted(data["runs"], key=lambda r: r["startedAt"]):
        s = stations.setdefault(run["station"], {"hour": 0, "today": 0, "first": 0, "pass": 0})
        ended = run["endedAt"] and parse_time(run["endedAt"])
        if run["result"] == "ok" and ended >= hour_start:
            s["hour"] += 1
        if run["result"] == "ok" and ended >= today:
            s["today"] += 1
        if parse_time(run["startedAt"]) >= today:
            key = (run["station"], run["serial"])
            if key not in first:
                first[key] = run
                if run["result"] is not None:
                    s["first"] += 1
                    s["pass"] += run["result"] == "ok"
    return stations


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brenlow-dash-test-")
        cls.fixture = dashboard_support.Fixture(ARGS.fixture, ARGS.backend, cls.folder)
        cls.dashboard = dashboard_support.Dashboard(ARGS.cli, cls.fixture.ledger,
                                                    cls.fixture.counter_file)
        cls.driver = dashboard_support.chromium()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.dashboard.stop()
        cls.fixture.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def load(self):
        self.driver.get(self.dashboard.url)
        WebDriverWait(self.driver, WAIT_S).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#stations tbody tr[data-station]")) >= 3)

    def assert_no_alert(self):
        try:
            alert = self.driver.switch_to.alert
            self.fail("a script of the ledger's texts ran: alert %r" % alert.text)
        except NoAlertPresentException:
            pass

    def cells(self, row, selector):
        return row.find_element(By.CSS_SELECTOR, selector).text

    def rows(self, selector, key, columns):
        """The rows of a refreshing table read at one moment (the page
        replaces them every second): {attribute key: {class: text}}."""
        return self.driver.execute_script("""
            const result = {};
            for (const row of document.querySelectorAll(arguments[0])) {
                const cells = {};
                for (const name of arguments[2]) {
                    const cell = row.querySelector('td.' + name);
                    cells[name] = cell ? cell.textContent : null;
                }
                result[row.getAttribute(arguments[1])] = cells;
            }
            return result;""", selector, key, columns)

    def test_1_stations(self):
        self.load()
        now = datetime.datetime.now(datetime.timezone.utc)
        expected = expected_stations(self.fixture.data, now)
        shown = self.rows("#stations tbody tr[data-station]", "data-station",
                          ["station", "last-hour", "today", "yield", "last-run"])
        self.assertEqual(set(shown), set(expected))
        for station, want in expected.items():
            row = shown[station]
            self.assertEqual(row["station"], station)
            self.assertEqual(int(row["last-hour"]), want["hour"], station)
            self.assertEqual(int(row["today"]), want["today"], station)
            yield_text = "—" if want["first"] == 0 else "%.1f%%" % (100.0 * want["pass"] / want["first"])
            self.assertEqual(row["yield"], yield_text, station)
            self.assertTrue(row["last-run"].startswith(str(now.year)), station)
        self.assert_no_alert()

    def test_2_charts(self):
        self.load()
        for canvas, labels in (("hourly-chart", 24), ("failures-chart", None)):
            # The charts come from their own request after the stations'
            # table: waited for, as a user would see them appear.
            script = """
                const canvas = document.getElementById(arguments[0]);
                const chart = window.Chart && Chart.getChart(canvas);
                if (!chart) return null;
                const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                let painted = 0;
                for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
                return {labels: chart.data.labels.length,
                        datasets: chart.data.datasets.map(d => d.label),
                        total: chart.data.datasets.reduce((n, d) => n + d.data.reduce((a, b) => a + b, 0), 0),
                        painted: painted};
            """
            try:
                WebDriverWait(self.driver, WAIT_S).until(
                    lambda d: (d.execute_script(script, canvas) or {}).get("painted", 0) > 1000)
            except TimeoutException:
                pass  # told by the assertions below
            drawn = self.driver.execute_script(script, canvas)
            self.assertIsNotNone(drawn, canvas + ": no chart")
            self.assertGreater(drawn["painted"], 1000, canvas + ": nothing painted")
            if labels:
                self.assertEqual(drawn["labels"], labels)
        hourly = self.driver.execute_script(
            "const c = Chart.getChart(document.getElementById('hourly-chart'));"
            "return c.data.datasets.reduce((n, d) => n + d.data.reduce((a, b) => a + b, 0), 0);")
        now = datetime.datetime.now(datetime.timezone.utc)
        first_hour = now.replace(minute=0, second=0, microsecond=0) - datetime.timedelta(hours=23)
        want = sum(1 for r in self.fixture.data["runs"]
                   if r["result"] == "ok" and parse_time(r["endedAt"]) >= first_hour)
        self.assertGreaterEqual(hourly, want)
        failures = self.driver.execute_script(
            "const c = Chart.getChart(document.getElementById('failures-chart'));"
            "return {steps: c.data.labels, stations: c.data.datasets.map(d => d.label)};")
        self.assertEqual(failures["steps"], ["mac-submit"])
        self.assertEqual(sorted(failures["stations"]), sorted(["工位-A", "line3-B"]))

    def test_3_mac_ledger(self):
        self.load()
        data = self.fixture.data
        classes = self.rows("#macs tbody tr[data-class]", "data-class",
                            ["next", "left", "unwritten-total"])
        row = classes["ipc"]
        if ARGS.backend == "postgres":
            want_next = data["allocations"]
        else:
            want_next = data["allocations"] + 3  # the station's counter file
        self.assertEqual(int(row["next"]), want_next)
        self.assertEqual(int(row["left"]), 2000000 - want_next)
        unwritten = [m for m in data["macs"] if not m["written"]]
        self.assertEqual(int(row["unwritten-total"]), len(unwritten))
        shown = self.rows("#unwritten tbody tr[data-mac]", "data-mac", ["station"])
        self.assertEqual({mac: cells["station"] for mac, cells in shown.items()},
                         {m["mac"]: m["station"] for m in unwritten})
        self.assertEqual(classes["hard decorder"]["left"], "—")

    def search(self, text):
        box = self.driver.find_element(By.ID, "search-text")
        box.clear()
        box.send_keys(text)
        self.driver.find_element(By.ID, "search-button").click()
        WebDriverWait(self.driver, WAIT_S).until(
            lambda d: d.find_element(By.ID, "search-status").text.startswith(("共", "没有")))
        return self.driver.find_elements(By.CSS_SELECTOR, "#search-results .unit-run")

    def test_4_search_serial(self):
        self.load()
        runs = self.search("SN-A4")
        self.assertEqual(len(runs), 2)
        results = [r.find_element(By.CSS_SELECTOR, ".run-summary td.result").text for r in runs]
        self.assertEqual(results, ["成功", "失败"])  # newest first
        steps = runs[1].find_elements(By.CSS_SELECTOR, "table.steps tbody tr")
        self.assertEqual([s.find_element(By.CSS_SELECTOR, "td.step").text for s in steps],
                         ["login", "serial", "mac-allocate", "mac-submit"])
        self.assertEqual(steps[3].find_element(By.CSS_SELECTOR, "td.message").text, HOSTILE_MESSAGE)
        # The same unit by the MAC it was given, in another spelling.
        given = [r for r in self.fixture.data["runs"]
                 if r["serial"] == "SN-A4" and r["result"] == "ok"][0]["macAfter"]
        runs = self.search(given.upper().replace(":", "-"))
        self.assertEqual(len(runs), 1)
        self.assertEqual(self.search("no-such-unit"), [])
        self.assert_no_alert()

    def test_5_hostile_texts(self):
        self.load()
        runs = self.search(HOSTILE_SERIAL)
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0].find_element(By.CSS_SELECTOR, "td.serial").text, HOSTILE_SERIAL)
        self.assertEqual(runs[0].find_element(By.CSS_SELECTOR, "td.model").text, HOSTILE_MODEL)
        table = {cells["serial"]: cells["model"] for cells in
                 self.rows("#runs tbody tr", "data-run", ["serial", "model"]).values()}
        self.assertEqual(table[HOSTILE_SERIAL], HOSTILE_MODEL)
        stations = self.rows("#stations tbody tr[data-station]", "data-station", ["station"])
        self.assertIn(HOSTILE_STATION, [cells["station"] for cells in stations.values()])
        # Nothing of the texts became an element: no script, image or bold.
        injected = self.driver.execute_script(
            "return document.querySelectorAll('main script, main img, main b, main i').length;")
        self.assertEqual(injected, 0)
        self.assert_no_alert()
        # The page as served carries the overview as JSON in one script
        # element: the texts are in it, and none of them ends it.
        with urllib.request.urlopen(self.dashboard.url, timeout=15) as answer:
            page = answer.read().decode("utf-8")
        self.assertNotIn(HOSTILE_SERIAL, page)
        self.assertEqual(page.count("</script>"), 2)  # the page's script, the data
        slot = page.split('<script id="overview" type="application/json">', 1)[1]
        overview = json.loads(slot.split("</script>", 1)[0])
        self.assertIn(HOSTILE_SERIAL, [run["serial"] for run in overview["runs"]["runs"]])
        errors = [e for e in self.driver.get_log("browser")
                  if e["level"] == "SEVERE" and "favicon" not in e["message"]]
        self.assertEqual(errors, [])

    def test_6_live(self):
        self.load()
        serial = "SN-LIVE-%d" % time.time()
        self.fixture.add_run("line3-B", serial)
        WebDriverWait(self.driver, WAIT_S).until(
            lambda d: serial in [c["serial"] for c in
                                 self.rows("#runs tbody tr", "data-run", ["serial"]).values()])

    def request(self, raw):
        with socket.create_connection(("127.0.0.1", self.dashboard.port), timeout=15) as s:
            s.sendall(raw)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None, answer

    def test_7_bad_requests(self):
        host = b"Host: 127.0.0.1\r\nConnection: close\r\n"
        cases = [
            ("garbage", b"NOT HTTP AT ALL\r\n\r\n", 400),
            ("post", b"POST /api/runs HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n", 405),
            ("body", b"GET / HTTP/1.1\r\n" + host + b"Content-Length: 5\r\n\r\nhello", 413),
            ("long header", b"GET / HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
            ("long target", b"GET /" + b"a" * 4000 + b" HTTP/1.1\r\n" + host + b"\r\n", 414),
            ("foreign host", b"GET /api/runs HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421),
            ("no host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("broken query", b"GET /api/unit?q=%zz HTTP/1.1\r\n" + host + b"\r\n", 400),
            ("empty search", b"GET /api/unit?q= HTTP/1.1\r\n" + host + b"\r\n", 400),
            ("unknown path", b"GET /../../etc/passwd HTTP/1.1\r\n" + host + b"\r\n", 404),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                got, answer = self.request(raw)
                self.assertEqual(got, status, answer[:200])
        # Still serving, with its security headers.
        with urllib.request.urlopen(self.dashboard.url + "api/runs", timeout=15) as answer:
            self.assertEqual(answer.status, 200)
            self.assertIn("script-src 'self'", answer.headers["Content-Security-Policy"])
            self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
            json.loads(answer.read())

    def test_8_connection_bound(self):
        # The server holds at most 64 connections and closes the ones beyond
        # at once. The page stops polling first, but what the browser still
        # holds counts too and may end at any moment, so the check is on the
        # whole: of 72 idle connections at least 8 are closed at once, and
        # not all. The held ones are closed when their 10 s for a request
        # are over, and then the server answers again.
        self.driver.get("about:blank")
        held = [socket.create_connection(("127.0.0.1", self.dashboard.port)) for _ in range(72)]
        try:
            at_once = closed_within(held, 5)
            self.assertGreaterEqual(len(at_once), 8)
            self.assertLess(len(at_once), 72)
            self.assertEqual(len(closed_within(held, 60)), 72)
        finally:
            for s in held:
                s.close()
        conn = http.client.HTTPConnection("127.0.0.1", self.dashboard.port, timeout=30)
        conn.request("GET", "/api/stations")
        self.assertEqual(conn.getresponse().status, 200)

    def test_9_no_secret_and_clean_end(self):
        for path in ("", "api/stations", "api/macs", "api/runs", "api/unit?q=SN-A1"):
            with urllib.request.urlopen(self.dashboard.url + path, timeout=15) as answer:
                self.assertNotIn(SECRET, answer.read().decode("utf-8"))
        self.driver.get(self.dashboard.url)
        self.assertNotIn(SECRET, self.driver.page_source)
        status, out, err = self.dashboard.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("dashboard stopped", out)
        self.assertNotIn(SECRET, out + err)
        self.assertNotIn("host=", out + err)



def closed_within(connections, seconds):
    """The connections the server has closed (end of stream or reset, with
    no byte sent) by `seconds` from now."""
    deadline = time.monotonic() + seconds
    closed = set()
    with selectors.DefaultSelector() as selector:
        for s in connections:
            selector.register(s, selectors.EVENT_READ)
        while len(closed) < len(connections):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _ in selector.select(left):
                try:
                    data = key.fileobj.recv(1)
                except ConnectionResetError:
                    data = b""
                if data:
                    raise AssertionError("the server sent %r on an idle connection" % data)
                selector.unregister(key.fileobj)
                closed.add(key.fileobj)
    return closed

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("backend", choices=["postgres", "sqlite"])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixture", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
