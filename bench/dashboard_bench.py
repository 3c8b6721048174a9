#!/usr/bin/python3
"""The line's dashboard on a long line: 1,000,000 runs bulk-inserted into a
PostgreSQL ledger (bench_dashboard_fill), then brenlow-cli dashboard on
loopback. Prints one `name: value unit` line per figure, the slowest
endpoint last:

  bench/dashboard_bench.py [--runs N] [--samples N] [--build build/default]

- start: process start to the URL printed (the addresses never written are
  read whole once, before the server answers);
- each JSON endpoint: median and maximum of --samples requests, each after
  the reader thread's next refresh;
- the page in headless Chromium: first contentful paint, and load to every
  table and chart filled;
- where the cold load's time goes: the document, each file the page loads
  (start to end, bytes), DOMContentLoaded, first paint;
- from a new run's commit (through the ledger's own interface) to its row
  in the open page: median and maximum of --samples runs, added at random
  moments so they fall anywhere in the refresh and poll cycles;
- the server's resident memory after all that (VmRSS, VmHWM);
- the reader thread's overview refresh (the real cost of the ledger behind
  the endpoints): the usual one, which reads the rows of the last minutes,
  and the one that reads the whole window (at start, then every 5 min)."""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
import dashboard_support  # noqa: E402

from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def timed_get(url, bodies=None):
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=30) as answer:
        body = answer.read()
        status = answer.status
    if status != 200:
        raise RuntimeError("%s answered %d" % (url, status))
    if bodies is not None:
        bodies.append(json.loads(body))
    return (time.perf_counter() - start) * 1000.0


def memory(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024.0
    return figures


# The cold load's timeline, from the browser's own performance entries.
TIMELINE = """
const nav = performance.getEntriesByType('navigation')[0];
const paint = performance.getEntriesByName('first-contentful-paint')[0];
return {
  document: [nav.requestStart, nav.responseEnd, nav.encodedBodySize],
  domContentLoaded: nav.domContentLoadedEventEnd,
  paint: paint ? paint.startTime : null,
  files: performance.getEntriesByType('resource').map(function (r) {
    return [r.name.replace(location.origin, ''), r.startTime, r.responseEnd, r.encodedBodySize];
  })
};"""

# Notes the moment (wall clock) each run row first shows in the page.
WATCH_ROWS = """
window.benchShown = {};
new MutationObserver(function () {
  document.querySelectorAll('#runs tbody tr[data-run]').forEach(function (tr) {
    const id = tr.getAttribute('data-run');
    if (!(id in window.benchShown)) window.benchShown[id] = Date.now();
  });
}).observe(document.querySelector('#runs tbody'), { childList: true, subtree: true });"""


def print_timeline(timeline):
    doc = timeline["document"]
    parts = ["document %.0f-%.0f ms (%d B)" % (doc[0], doc[1], doc[2])]
    for name, begin, end, size in timeline["files"]:
        parts.append("%s %.0f-%.0f ms (%d B)" % (name, begin, end, size))
    parts.append("DOMContentLoaded %.0f ms" % timeline["domContentLoaded"])
    if timeline["paint"] is not None:
        parts.append("first paint %.0f ms" % timeline["paint"])
    print("cold load: " + ", ".join(parts))


def commit_to_page(driver, fill, samples):
    """Adds runs through the fill and times each from its commit to its row."""
    driver.execute_script(WATCH_ROWS)
    latencies = []
    for _ in range(samples):
        time.sleep(random.uniform(0.5, 3.0))
        fill.stdin.write("add\n")
        fill.stdin.flush()
        line = fill.stdout.readline()
        committed = time.time() * 1000.0
        if not line.startswith("added "):
            raise RuntimeError("the fill did not add a run: %r" % line)
        run_id = line.split()[1]
        shown = WebDriverWait(driver, 30, poll_frequency=0.1).until(
            lambda d: d.execute_script("return window.benchShown[arguments[0]] || null;", run_id))
        latencies.append(shown - committed)
    return latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1000000)
    parser.add_argument("--samples", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    args = parser.parse_args()
    fill_program = os.path.join(args.build, "bench", "bench_dashboard_fill")
    cli = os.path.join(args.build, "tests", "cli", "brenlow-cli-private-store")

    start = time.perf_counter()
    fill = subprocess.Popen([fill_program, "--runs", str(args.runs)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    ledger = None
    for line in fill.stdout:
        if line.startswith("ledger "):
            ledger = line.split(" ", 1)[1].strip()
        if line.strip() == "ready":
            break
    if ledger is None:
        sys.exit("the fill did not finish")
    print("fill: %d runs in %.1f s" % (args.runs, time.perf_counter() - start))

    try:
        started = time.perf_counter()
        dashboard = dashboard_support.Dashboard(cli, ledger)
        print("start: %.0f ms" % ((time.perf_counter() - started) * 1000.0))
        url = dashboard.url
        endpoints = ["api/stations", "api/hourly", "api/failures", "api/macs", "api/runs"]
        medians = {}
        overviews = []
        for endpoint in endpoints + ["api/unit serial", "api/unit mac"]:
            samples = []
            for i in range(args.samples):
                time.sleep(1.1)  # past the cache
                if endpoint == "api/unit serial":
                    path = "api/unit?q=" + "SN%08d" % (args.runs // 2 + i)
                elif endpoint == "api/unit mac":
                    value = args.runs // 3 + i
                    path = "api/unit?q=" + urllib.parse.quote(
                        "0A:5C:E1:%02X:%02X:%02X" % ((value >> 16) & 255, (value >> 8) & 255,
                                                     value & 255))
                else:
                    path = endpoint
                samples.append(timed_get(url + path,
                                         overviews if endpoint == "api/stations" else None))
            medians[endpoint] = statistics.median(samples)
            print("%s: median %.1f ms, max %.1f ms" % (endpoint, medians[endpoint], max(samples)))

        refresh = [o["refreshMs"] for o in overviews]
        print("overview refresh (reader thread, the rows of the last minutes): median %.0f ms,"
              " max %.0f ms" % (statistics.median(refresh), max(refresh)))
        print("overview refresh reading the whole window (at start, then every 5 min): %.0f ms" %
              overviews[-1]["wholeReadMs"])

        driver = dashboard_support.chromium()
        try:
            paints, filled = [], []
            for load in range(3):
                time.sleep(1.1)
                begin = time.perf_counter()
                driver.get(url)
                WebDriverWait(driver, 60).until(lambda d: d.execute_script(
                    "return document.querySelectorAll('#runs tbody tr').length > 0 &&"
                    " !!(window.Chart && Chart.getChart(document.getElementById('failures-chart')));"))
                filled.append((time.perf_counter() - begin) * 1000.0)
                paints.append(driver.execute_script(
                    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
                    " return p ? p.startTime : null;"))
                if load == 0:
                    print_timeline(driver.execute_script(TIMELINE))
            print("first contentful paint: median %.0f ms (%s)" %
                  (statistics.median(paints), ", ".join("%.0f" % p for p in paints)))
            print("page filled (tables and charts): median %.0f ms (%s)" %
                  (statistics.median(filled), ", ".join("%.0f" % f for f in filled)))
            latencies = commit_to_page(driver, fill, args.samples)
            print("commit to row in the page: median %.0f ms, max %.0f ms" %
                  (statistics.median(latencies), max(latencies)))
        finally:
            driver.quit()

        figures = memory(dashboard.process.pid)
        print("server memory: %.1f MiB resident, %.1f MiB peak" %
              (figures["VmRSS"], figures["VmHWM"]))
        slowest = max(medians, key=medians.get)
        print("slowest endpoint: %s median %.1f ms" % (slowest, medians[slowest]))
        dashboard.stop()
    finally:
        fill.stdin.close()
        fill.wait(timeout=120)


if __name__ == "__main__":
    main()
