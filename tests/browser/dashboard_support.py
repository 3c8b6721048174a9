"""Shared by the dashboard's browser test, its benchmark and the demo's
screenshot: the ledger fixture, brenlow-cli dashboard on loopback and a
headless Chromium from Debian, each started in a fresh temporary folder and
ended by the caller."""

import json
import os
import re
import signal
import subprocess
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class Fixture:
    """dashboard_fixture: fills a ledger and adds runs on request."""

    def __init__(self, program, backend, folder):
        args = [program, backend] + ([folder] if backend == "sqlite" else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.ledger = None
        self.counter_file = None
        self.data = None
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("ledger "):
                self.ledger = line[len("ledger "):]
            elif line.startswith("counter-file "):
                self.counter_file = line[len("counter-file "):]
            elif line.startswith("data "):
                self.data = json.loads(line[len("data "):])
            elif line == "ready":
                break
        if self.ledger is None or self.data is None:
            raise RuntimeError("the ledger fixture did not start")

    def add_run(self, station, serial):
        self.process.stdin.write("add %s %s\n" % (station, serial))
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line.startswith("added "):
            raise RuntimeError("the fixture did not add a run: %r" % line)
        return line.split()[1]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)


class Dashboard:
    """brenlow-cli dashboard on a free loopback port, in its own home."""

    def __init__(self, cli, ledger, counter_file=None, extra=()):
        self.home = tempfile.mkdtemp(prefix="brenlow-dash-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRENLOW_")}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/config",
                   XDG_STATE_HOME=self.home + "/state", TZ="UTC", LC_ALL="C.UTF-8")
        args = [cli, "dashboard", "--ledger", ledger, "--listen", "127.0.0.1:0"]
        if counter_file:
            args += ["--counter-file", counter_file]
        args += list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.output = []
        self.url = None
        for line in self.process.stdout:
            self.output.append(line)
            found = re.match(r"dashboard: (http://\S+)", line)
            if found:
                self.url = found.group(1)
            if line.startswith("ledger: "):
                break
        if self.url is None:
            self.process.kill()
            raise RuntimeError("dashboard did not start: %s %s" %
                               ("".join(self.output), self.process.stderr.read()))
        self.port = int(self.url.rsplit(":", 1)[1].rstrip("/"))

    def stop(self):
        """SIGINT, as an operator's Ctrl+C; returns (status, stdout, stderr)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=30)
        self.output.append(out)
        return self.process.returncode, "".join(self.output), err


def chromium(width=1366, height=768):
    folder = tempfile.mkdtemp(prefix="brenlow-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Chromium will not start its sandbox as root; any other user keeps it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for flag in ("--headless", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + folder,
                 # No name is looked up: the pages are on 127.0.0.1, and
                 # Chromium's own lookups (its update and search hosts)
                 # would go to the machine's resolver.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
