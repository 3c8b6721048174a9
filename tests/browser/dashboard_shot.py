#!/usr/bin/python3
"""Screenshots of the line's dashboard filled from a demo ledger (the
browser tests' fixture on a station's SQLite file), for scripts/demo
--dashboard DIR and the README:

  dashboard_shot.py DIR --cli BRENLOW_CLI --fixture FIXTURE

writes DIR/dashboard.png (1366 wide, the whole page), DIR/dashboard-search.png
(a unit's runs with their steps) and DIR/dashboard-phone.png (412 wide), and
prints their paths."""

import argparse
import os
import shutil
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_support  # noqa: E402


def whole_page(driver, width, path):
    height = driver.execute_script("return document.documentElement.scrollHeight;")
    driver.set_window_size(width, height + 120)
    driver.save_screenshot(path)
    print(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixture", required=True)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="brenlow-dash-demo-")
    fixture = dashboard_support.Fixture(args.fixture, "sqlite", scratch)
    dashboard = dashboard_support.Dashboard(args.cli, fixture.ledger, fixture.counter_file)
    driver = dashboard_support.chromium()
    try:
        def loaded(d):
            return d.execute_script(
                "return document.querySelectorAll('#runs tbody tr').length > 0 &&"
                " !!(window.Chart && Chart.getChart(document.getElementById('hourly-chart')));")
        driver.get(dashboard.url)
        WebDriverWait(driver, 30).until(loaded)
        whole_page(driver, 1366, os.path.join(args.folder, "dashboard.png"))
        box = driver.find_element(By.ID, "search-text")
        box.send_keys("SN-A4")
        driver.find_element(By.ID, "search-button").click()
        WebDriverWait(driver, 30).until(
            lambda d: d.find_element(By.ID, "search-status").text.startswith("共"))
        driver.set_window_size(1366, 768)
        driver.execute_script("document.getElementById('search-section').scrollIntoView();")
        driver.save_screenshot(os.path.join(args.folder, "dashboard-search.png"))
        print(os.path.join(args.folder, "dashboard-search.png"))
        driver.set_window_size(412, 915)
        driver.get(dashboard.url)
        WebDriverWait(driver, 30).until(loaded)
        whole_page(driver, 412, os.path.join(args.folder, "dashboard-phone.png"))
    finally:
        driver.quit()
        dashboard.stop()
        fixture.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
