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
- the server's resident memory after all that (VmRSS, VmHWM);
- one whole overview refresh of the reader thread (the five overview
  queries: the real cost of the ledger behind the endpoints)."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
import dashboard_support  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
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
        print("overview refresh (all five queries, reader thread): median %.0f ms, max %.0f ms" %
              (statistics.median(refresh), max(refresh)))

        driver = dashboard_support.chromium()
        try:
            paints, filled = [], []
            for _ in range(3):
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
                driver.find_elements(By.CSS_SELECTOR, "#stations tbody tr")
            print("first contentful paint: median %.0f ms (%s)" %
                  (statistics.median(paints), ", ".join("%.0f" % p for p in paints)))
            print("page filled (tables and charts): median %.0f ms (%s)" %
                  (statistics.median(filled), ", ".join("%.0f" % f for f in filled)))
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
