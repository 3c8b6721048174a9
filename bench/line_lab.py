#!/usr/bin/env python3
"""The line's commands at scale in the namespace lab (needs root).

1. 4 adapters with 2,500 devsim devices each: `search --adapter all --expect
   10000` must list 10,000, lose none and return soon after the last reply
   (measured from devsim's last send, CLOCK_MONOTONIC, to the CLI's exit);
   beside it the same search with a fixed 3 s window, and their ratio.
2. One adapter with 1,000 devsim devices: `search --adapter IF --expect 1000`
   as a whole process, several times: its wall time (process start to exit),
   its peak resident memory and CPU time (wait4), each timed inside the
   lab's pc side so the lab's own `ip netns exec` is not counted.
3. `assign --all` for 200 devices with verification: total time and the
   median per device (send to verified).

Prints one `name: value unit` line per figure. Usage:
    sudo bench/line_lab.py [--build build/default] [--per-adapter 2500]
                           [--single-count 1000] [--single-runs 7]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "scripts", "lab")


def lab(*args, **kwargs):
    return subprocess.run([LAB, *args], check=True, **kwargs)


def start_devsim(build, lab_id, interface, options):
    argv = [LAB, "exec", lab_id, "dev", os.path.join(build, "devsim", "devsim"), "--interface", interface,
            "--report", *options]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, bufsize=1)
    line = process.stdout.readline()
    if not line.startswith("ready "):
        sys.exit(f"devsim did not start: {line!r}")
    return process


def last_sent_ns(process):
    """Reads devsim's report lines that have arrived; the latest last_sent_ns."""
    os.set_blocking(process.stdout.fileno(), False)
    latest = 0
    while True:
        line = process.stdout.readline()
        if not line:
            break
        for field in line.split():
            if field.startswith("last_sent_ns="):
                latest = max(latest, int(field.split("=", 1)[1]))
    os.set_blocking(process.stdout.fileno(), True)
    return latest


def timed_child(argv):
    """Runs argv as a child, its stdout passed through; then one `timed ...`
    line on stderr: the exit status, the wall time from just before the
    child's start to its reaping, and the child's peak resident memory."""
    start = time.monotonic_ns()
    process = subprocess.Popen(argv)
    _, status, usage = os.wait4(process.pid, 0)
    end = time.monotonic_ns()
    process.returncode = os.waitstatus_to_exitcode(status)
    sys.stdout.flush()
    cpu_ns = round((usage.ru_utime + usage.ru_stime) * 1e9)
    print(f"timed exit={process.returncode} wall_ns={end - start} maxrss_kib={usage.ru_maxrss} cpu_ns={cpu_ns}",
          file=sys.stderr)
    return process.returncode


def timed_cli(build, lab_id, *args):
    """The CLI in the pc side under timed_child; (result, exit, wall ms,
    peak MiB, CPU ms)."""
    argv = [LAB, "exec", lab_id, "pc", sys.executable, os.path.abspath(__file__), "--timed-child", "--",
            os.path.join(build, "cli", "brenlow-cli"), *args]
    result = subprocess.run(argv, capture_output=True, text=True)
    timed = [line for line in result.stderr.splitlines() if line.startswith("timed ")]
    if not timed:
        sys.exit(f"the timed CLI run printed no figures: {result.stderr!r}")
    fields = dict(field.split("=", 1) for field in timed[-1].split()[1:])
    return (result, int(fields["exit"]), int(fields["wall_ns"]) / 1e6, int(fields["maxrss_kib"]) / 1024,
            int(fields["cpu_ns"]) / 1e6)


def cli(build, lab_id, *args):
    argv = [LAB, "exec", lab_id, "pc", os.path.join(build, "cli", "brenlow-cli"), *args]
    start = time.monotonic_ns()
    result = subprocess.run(argv, capture_output=True, text=True)
    end = time.monotonic_ns()
    return result, start, end


def interfaces(lab_id, side, pairs):
    prefix = ("bpc", "bp") if side == "pc" else ("bdv", "bd")
    return [prefix[0] + lab_id if k == 1 else f"{prefix[1]}{k}{lab_id}" for k in range(1, pairs + 1)]


def expect_search(build, lab_id, devsims, total):
    """One `search --adapter all --expect TOTAL` on the lab's devices; prints
    its figures and returns (last reply to exit ms, CPU ms, start ns, end
    ns, summary)."""
    for d in devsims:
        last_sent_ns(d)
    argv = [LAB, "exec", lab_id, "pc", os.path.join(build, "cli", "brenlow-cli"), "search", "--adapter",
            "all", "--expect", str(total), "--wait", "30", "--ndjson"]
    start = time.monotonic_ns()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    lines, last_line_ns, summary_ns = [], 0, 0
    for line in process.stdout:
        lines.append(line)
        if line.startswith('{"summary"'):
            summary_ns = time.monotonic_ns()
        else:
            last_line_ns = time.monotonic_ns()
    _, status, usage = os.wait4(process.pid, 0)
    end = time.monotonic_ns()
    process.returncode = returncode = os.waitstatus_to_exitcode(status)
    time.sleep(0.2)
    last = max(last_sent_ns(d) for d in devsims)
    summary = json.loads(lines[-1])["summary"] if lines else {}
    listed = summary.get("devices", 0)
    print(f"expect search exit: {returncode}")
    print(f"expect search listed: {listed} devices")
    print(f"expect search lost: {total - listed} devices")
    print(f"expect search rounds: {summary.get('rounds')}")
    print(f"expect search, search itself (elapsedMs): {summary.get('elapsedMs')} ms")
    print(f"expect search, process wall time: {(end - start) / 1e6:.1f} ms")
    print(f"expect search, last device listed to summary written: {(summary_ns - last_line_ns) / 1e6:.1f} ms")
    print(f"expect search, peak resident memory: {usage.ru_maxrss / 1024:.1f} MiB")
    print(f"expect search, CPU time, user + system: {(usage.ru_utime + usage.ru_stime) * 1000:.0f} ms")
    print(f"expect search, last reply sent (any round) to process exit: {(end - last) / 1e6:.1f} ms")
    return (end - last) / 1e6, (usage.ru_utime + usage.ru_stime) * 1000, start, end, summary


def search_bench(build, per_adapter, runs):
    lab_id = f"lb{os.getpid() % 100000}"
    lab("down", lab_id)
    lab("up", lab_id, "--pairs", "4")
    devsims = []
    try:
        for k, interface in enumerate(interfaces(lab_id, "dev", 4), start=1):
            devsims.append(start_devsim(build, lab_id, interface, [
                "--count", str(per_adapter), "--first-ip", f"10.{82 + k}.1.1", "--first-mac",
                f"02:{82 + k:02x}:00:00:00:01", "--no-listen"]))
        total = per_adapter * 4
        time.sleep(0.5)
        tails, cpus, single_round = [], [], []
        for run in range(1, runs + 1):
            tail, cpu, start, end, summary = expect_search(build, lab_id, devsims, total)
            tails.append(tail)
            cpus.append(cpu)
            if summary.get("rounds") == 1:
                single_round.append(tail)
            if runs > 1:
                print(f"expect search, run {run}: last reply sent to process exit {tail:.1f} ms, "
                      f"CPU time {cpu:.0f} ms")
        if runs > 1:
            print(f"expect search, runs: {runs}")
            print(f"expect search, CPU time (median of the runs): {statistics.median(cpus):.0f} ms")
            print(f"expect search, last reply sent to process exit (median of the runs): "
                  f"{statistics.median(tails):.1f} ms")
            # A run that needed a second round ends with that round's few
            # replies, so its tail says nothing of the burst: the tail of
            # the runs done in one round is the figure for the goal.
            print(f"expect search, runs that took more than one round: {runs - len(single_round)}")
            if single_round:
                print(f"expect search, last reply sent to process exit (median of the one-round runs): "
                      f"{statistics.median(single_round):.1f} ms")
        fixed, fstart, fend = cli(build, lab_id, "search", "--adapter", "all", "--wait", "3", "--json")
        fixed_listed = len(json.loads(fixed.stdout)) if fixed.returncode == 0 else 0
        print(f"fixed 3 s search listed: {fixed_listed} devices")
        print(f"fixed 3 s search, process wall time: {(fend - fstart) / 1e6:.1f} ms")
        print(f"expect / fixed 3 s, search itself: {summary.get('elapsedMs', 0) / 3000:.3f}")
        print(f"expect / fixed 3 s, process wall time: {(end - start) / (fend - fstart):.3f}")
    finally:
        for d in devsims:
            d.terminate()
            d.wait()
        lab("down", lab_id)


def single_bench(build, count, runs):
    lab_id = f"ls{os.getpid() % 100000}"
    lab("down", lab_id)
    lab("up", lab_id)
    devsim = start_devsim(build, lab_id, "bdv" + lab_id,
                          ["--count", str(count), "--first-ip", "10.83.1.1", "--no-listen"])
    try:
        walls, peaks, cpus, listed, lost_runs = [], [], [], [], 0
        for _ in range(runs):
            result, code, wall, peak, cpu = timed_cli(build, lab_id, "search", "--adapter", "bpc" + lab_id,
                                                 "--expect", str(count), "--wait", "30", "--ndjson")
            lines = result.stdout.splitlines()
            summary = json.loads(lines[-1]).get("summary", {}) if lines else {}
            listed.append(summary.get("devices", 0))
            if code != 0 or summary.get("devices", 0) < count:
                lost_runs += 1
            walls.append(wall)
            peaks.append(peak)
            cpus.append(cpu)
        print(f"single adapter search, runs: {runs}")
        print(f"single adapter search listed (fewest of the runs): {min(listed)} devices")
        print(f"single adapter search, runs short of {count} or failed: {lost_runs}")
        print(f"single adapter search, peak resident memory (largest of the runs): {max(peaks):.1f} MiB")
        print(f"single adapter search, CPU time, user + system (median of the runs): {statistics.median(cpus):.1f} ms")
        print(f"single adapter search, process wall time (fastest of the runs): {min(walls):.1f} ms")
        print(f"single adapter search, process wall time (median of the runs): {statistics.median(walls):.1f} ms")
    finally:
        devsim.terminate()
        devsim.wait()
        lab("down", lab_id)


def assign_bench(build, count):
    lab_id = f"la{os.getpid() % 100000}"
    lab("down", lab_id)
    lab("up", lab_id)
    devsim = start_devsim(build, lab_id, "bdv" + lab_id,
                          ["--count", str(count), "--first-ip", "10.83.1.1", "--no-listen"])
    try:
        result, start, end = cli(build, lab_id, "assign", "--adapter", "all", "--from", "10.83.20.1", "--all",
                                 "--json", "--wait", "1")
        output = json.loads(result.stdout) if result.stdout.strip() else {}
        results = output.get("results", [])
        verified = sum(1 for r in results if r.get("verified"))
        per_device = [r["elapsedMs"] for r in results]
        print(f"assign exit: {result.returncode}")
        print(f"assign verified: {verified} of {count} devices")
        if per_device:
            print(f"assign median per device (send to verified): {statistics.median(per_device):.0f} ms")
        print(f"assign total (search 1 s, plan, send, verify): {(end - start) / 1e6:.0f} ms")
    finally:
        devsim.terminate()
        devsim.wait()
        lab("down", lab_id)


def main():
    if sys.argv[1:2] == ["--timed-child"]:  # inside the lab: line_lab.py --timed-child -- ARGV...
        sys.exit(timed_child(sys.argv[3:] if sys.argv[2:3] == ["--"] else sys.argv[2:]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--per-adapter", type=int, default=2500)
    parser.add_argument("--assign-count", type=int, default=200)
    parser.add_argument("--single-count", type=int, default=1000)
    parser.add_argument("--single-runs", type=int, default=7)
    parser.add_argument("--search-runs", type=int, default=1)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("line_lab.py: the namespace lab needs root")
    search_bench(args.build, args.per_adapter, args.search_runs)
    single_bench(args.build, args.single_count, args.single_runs)
    assign_bench(args.build, args.assign_count)


if __name__ == "__main__":
    main()
