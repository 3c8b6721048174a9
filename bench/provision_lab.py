#!/usr/bin/env python3
"""Provisioning a cart in the namespace lab (needs root).

1. The README's sequential loop (`search`, then `init --mac auto --serial ...
   --time utc --reboot` per camera), extended with a come-back wait per
   device (`search --expect-macs` with the address it was given), on
   --baseline-count devsim cameras (reboot 1 s); its time per unit.
2. `provision --all --jobs 16 --reboot --mac auto --serial-from mac` on 200
   devsim cameras (reboot 1 s): done, failed, duplicate MACs, records, wall
   time; and the ratio of the loop's time for the same number of units
   (measured per unit, times the cart) to it, last.
3. The same cart with 20 faulty units mixed in (5 refuse the MAC, 5 never
   come back, 5 come back with their old MAC, 5 answer the serial-number write
   after 3 s): done, failed by step, and how much the good units were slowed
   (median time per unit against run 2).

Prints one `name: value unit` line per figure. Usage:
    sudo bench/provision_lab.py [--build build/default] [--count 200] [--baseline-count 20]
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "scripts", "lab")
SET_SERIAL = "0xff001000"


def lab(*args, **kwargs):
    return subprocess.run([LAB, *args], check=True, **kwargs)


class Cart:
    """A lab with devsim processes on its devices side and a scratch folder."""

    def __init__(self, build):
        self.build = build
        self.id = f"pv{os.getpid() % 100000}"
        self.devsims = []
        self.scratch = tempfile.TemporaryDirectory(prefix="provision-bench-")
        lab("down", self.id)
        lab("up", self.id)
        # The devices' addresses are local on the devices side, so their
        # control servers answer (not 10.83.0.0/24, where the PC is).
        for subnet in ("10.83.1.0/24", "10.83.2.0/24", "10.83.3.0/24"):
            lab("exec", self.id, "dev", "ip", "route", "add", "local", subnet, "dev", "lo")

    def devsim(self, *options):
        argv = [LAB, "exec", self.id, "dev", os.path.join(self.build, "devsim", "devsim"), "--interface",
                "bdv" + self.id, "--reboot-ms", "1000", *options]
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = process.stdout.readline()
        if not line.startswith("ready "):
            sys.exit(f"devsim did not start: {line!r}")
        self.devsims.append(process)

    def stop_devsims(self):
        for process in self.devsims:
            process.terminate()
            process.wait()
        self.devsims = []

    def fresh(self, name):
        """A folder of its own for one run's counter file and ledger."""
        folder = os.path.join(self.scratch.name, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "mac_set.ini"), "w") as counter:
            counter.write("[number]\nipc=0\n")
        return folder

    def cli(self, folder, *args):
        # The devices' login, given for the run: the lab has no secret store.
        login = ["--user", "admin", "--password-stdin"] if args[0] in ("init", "provision") else []
        argv = [LAB, "exec", self.id, "pc", "env", f"XDG_STATE_HOME={folder}", f"XDG_CONFIG_HOME={folder}",
                os.path.join(self.build, "cli", "brenlow-cli"), *args, *login]
        return subprocess.run(argv, capture_output=True, text=True, input="80461\n")

    def close(self):
        self.stop_devsims()
        lab("down", self.id)
        self.scratch.cleanup()


def sequential_loop(cart, count):
    """The README's loop with a come-back wait; seconds for `count` units."""
    cart.devsim("--count", str(count), "--first-ip", "10.83.2.1", "--first-mac", "02:85:00:00:00:01")
    folder = cart.fresh("loop")
    counter = os.path.join(folder, "mac_set.ini")
    start = time.monotonic()
    search = cart.cli(folder, "search", "--adapter", "0", "--protocol", "current", "--expect", str(count))
    done = 0
    for line in search.stdout.splitlines():
        label, ip, _mask, _gateway, mac, _version = line.split("\t")
        if label != "IP摄像机":
            continue
        init = cart.cli(folder, "init", "--ip", ip, "--serial", "SN-" + mac.replace(":", ""), "--mac", "auto",
                        "--counter-file", counter, "--time", "utc", "--reboot")
        # "mac-auto: MAC" names the MAC the counter gave ("mac: " is the step's outcome).
        given = [l.split(": ", 1)[1] for l in init.stdout.splitlines() if l.startswith("mac-auto: ")]
        if init.returncode != 0 or not given:
            continue
        macs = os.path.join(folder, "given.txt")
        with open(macs, "w") as f:
            f.write(given[0].lower() + "\n")
        back = cart.cli(folder, "search", "--adapter", "0", "--protocol", "current", "--expect-macs", macs,
                        "--wait", "60")
        done += 1 if back.returncode == 0 else 0
    elapsed = time.monotonic() - start
    cart.stop_devsims()
    return done, elapsed


def provision(cart, name, come_back):
    folder = cart.fresh(name)
    start = time.monotonic()
    result = cart.cli(folder, "provision", "--adapter", "0", "--all", "--jobs", "16", "--reboot", "--mac", "auto",
                      "--serial-from", "mac", "--ndjson", "--counter-file", os.path.join(folder, "mac_set.ini"),
                      "--come-back", str(come_back), "--wait", "2")
    elapsed = time.monotonic() - start
    units = [json.loads(line) for line in result.stdout.splitlines() if line.startswith('{"mac"')]
    records = cart.cli(folder, "records", "--json")
    runs = json.loads(records.stdout) if records.returncode == 0 else []
    return result, units, runs, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--baseline-count", type=int, default=20)
    parser.add_argument("--come-back", type=int, default=15, help="--come-back of the faulty run")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("provision_lab.py: the namespace lab needs root")
    cart = Cart(args.build)
    try:
        loop_done, loop_seconds = sequential_loop(cart, args.baseline_count)
        per_unit = loop_seconds / max(loop_done, 1)
        print(f"sequential loop units: {loop_done} of {args.baseline_count}")
        print(f"sequential loop per unit (init + reboot + come-back search): {per_unit:.2f} s")
        print(f"sequential loop for {args.count} units (per unit x {args.count}): {per_unit * args.count:.1f} s")

        cart.devsim("--count", str(args.count), "--first-ip", "10.83.1.1")
        result, units, runs, elapsed = provision(cart, "clean", 60)
        cart.stop_devsims()
        after = [u["macAfter"] for u in units if u["result"] == "done"]
        clean = [u["elapsedMs"] for u in units if u["result"] == "done"]
        print(f"provision exit: {result.returncode}")
        print(f"provision done: {len(after)} of {args.count}")
        print(f"provision failed: {sum(1 for u in units if u['result'] == 'failed')}")
        print(f"provision duplicate MACs: {len(after) - len(set(after))}")
        print(f"provision records (runs ended ok): {sum(1 for r in runs if r.get('result') == 'ok')}")
        print(f"provision median per unit: {statistics.median(clean) if clean else 0:.0f} ms")

        good = args.count - 20
        cart.devsim("--count", str(good), "--first-ip", "10.83.1.1")
        cart.devsim("--count", "5", "--first-ip", "10.83.3.1", "--first-mac", "02:86:00:00:00:01", "--refuse-mac")
        cart.devsim("--count", "5", "--first-ip", "10.83.3.11", "--first-mac", "02:86:00:00:01:01",
                    "--come-back", "never")
        cart.devsim("--count", "5", "--first-ip", "10.83.3.21", "--first-mac", "02:86:00:00:02:01",
                    "--come-back", "old-mac")
        cart.devsim("--count", "5", "--first-ip", "10.83.3.31", "--first-mac", "02:86:00:00:03:01",
                    "--fault", f"{SET_SERIAL}:delay:0:3000")
        folder = cart.fresh("faulty")
        start = time.monotonic()
        faulty = cart.cli(folder, "provision", "--adapter", "0", "--all", "--jobs", "16", "--reboot", "--mac",
                          "auto", "--serial-from", "mac", "--ndjson", "--counter-file",
                          os.path.join(folder, "mac_set.ini"), "--come-back", str(args.come_back), "--wait", "2")
        faulty_elapsed = time.monotonic() - start
        cart.stop_devsims()
        funits = [json.loads(line) for line in faulty.stdout.splitlines() if line.startswith('{"mac"')]
        by_step = collections.Counter(u["step"] for u in funits if u["result"] == "failed")
        good_times = [u["elapsedMs"] for u in funits if u["result"] == "done"]
        print(f"faulty cart done: {sum(1 for u in funits if u['result'] == 'done')} of {good}")
        print(f"faulty cart failed by step: {dict(by_step)}")
        print(f"faulty cart wall time (--come-back {args.come_back}): {faulty_elapsed:.1f} s")
        if good_times and clean:
            slowed = statistics.median(good_times) / statistics.median(clean) - 1
            print(f"faulty cart, good units' median per unit: {statistics.median(good_times):.0f} ms")
            print(f"faulty cart, good units slowed by: {slowed * 100:.1f} %")
        print(f"provision wall time: {elapsed:.1f} s")
        print(f"sequential loop / provision: {per_unit * args.count / elapsed:.1f}")
    finally:
        cart.close()


if __name__ == "__main__":
    main()
