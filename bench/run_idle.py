#!/usr/bin/python3
"""What `wqn run` costs while it idles, and what it adds to a round trip.

    bench/run_idle.py [BUILD_DIR]          default: build

Prints, measured in one run:
  - the share of a core that `wqn run` takes with its converters open and idle (loopback
    plugs), for 1 converter and for 16 (or as many as `wqn run` takes);
  - one-byte round trips through a null-modem pair's two ptys (a byte written to the
    first pty is read from the second, which writes one back), p50 and p99 over several
    starts of wqn run, beside the same round trip in virtual time over as many phases of
    the driver's polls against the bus's frames (bench_cost latency: what the modelled
    hardware and the driver impose) and beside a socat pty pair.
"""
import os
import random
import re
import select
import subprocess
import sys
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
TRIPS = 300
STARTS = 10


def start_run(wqn, converters, cable):
    p = subprocess.Popen([wqn, "run", "--converters", str(converters), "--cable", cable],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ptys = []
    for line in p.stdout:
        m = re.search(r" pty (\S+)", line)
        if m:
            ptys.append(m.group(1))
        if line.strip() == "ready":
            return p, ptys
    err = p.stderr.read()
    p.wait()
    raise RuntimeError(f"wqn run --converters {converters} did not start: {err.strip()}")


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def cpu_seconds(pid):
    # Time on a processor in nanoseconds, of every thread (the clock ticks of /proc/PID/stat
    # are too coarse for a share under 1%).
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def wakeups(pid):
    n = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                n += int(line.split()[1])
    return n


def idle_share(wqn, converters, seconds=5.0):
    p, _ = start_run(wqn, converters, "loopback")
    try:
        time.sleep(1.0)
        c0, w0, t0 = cpu_seconds(p.pid), wakeups(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, w1, t1 = cpu_seconds(p.pid), wakeups(p.pid), time.monotonic()
        return (c1 - c0) / (t1 - t0), (w1 - w0) / (t1 - t0)
    finally:
        stop(p)


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def read_one(fd, timeout=2.0):
    r, _, _ = select.select([fd], [], [], timeout)
    if not r:
        raise RuntimeError("no byte came back")
    return os.read(fd, 1)


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


def round_trips(a, b, trips=TRIPS, seed=7):
    rng = random.Random(seed)
    times = []
    for _ in range(trips):
        time.sleep(rng.uniform(0, 0.005))
        t0 = time.perf_counter()
        os.write(a, b"U")
        read_one(b)
        os.write(b, b"\xaa")
        read_one(a)
        times.append((time.perf_counter() - t0) * 1e3)
    return times


def pair_trips(ptys, trips=TRIPS, seed=7):
    """The round trips through two ptys, after 20 that settle the pair."""
    a, b = open_raw(ptys[0]), open_raw(ptys[1])
    try:
        round_trips(a, b, 20)
        return round_trips(a, b, trips, seed)
    finally:
        os.close(a)
        os.close(b)


def wqn_trips(wqn):
    # Each start of wqn run opens its ports at its own phase of the bus's frames, which the
    # round trip depends on (as bench_cost latency does in virtual time): the trips are
    # spread over STARTS runs.
    times = []
    for start in range(STARTS):
        p, ptys = start_run(wqn, 2, "null-modem")
        try:
            time.sleep(0.5)
            times += pair_trips(ptys, TRIPS // STARTS, start)
        finally:
            stop(p)
    return percentiles(times)


def socat_trips():
    p = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                         stderr=subprocess.PIPE, text=True)
    ptys = []
    while len(ptys) < 2:
        line = p.stderr.readline()
        if not line:
            raise RuntimeError("socat did not start")
        m = re.search(r"PTY is (\S+)", line)
        if m:
            ptys.append(m.group(1))
    try:
        return percentiles(pair_trips(ptys))
    finally:
        stop(p)


def main():
    build = os.path.join(ROOT, sys.argv[1] if len(sys.argv) > 1 else "build")
    wqn = os.path.join(build, "wqn")
    bench = os.path.join(build, "bench_cost")
    if not os.path.exists(bench):
        bench = os.path.join(build, "bin", "bench_cost")

    print("wqn run, converters open and idle (loopback plugs):")
    for n in (1, 16):
        try:
            share, wake = idle_share(wqn, n)
            print(f"  {n:2} converter(s): {share * 100:5.2f}% of a core, {wake:6.0f} wake-ups a second")
        except RuntimeError as e:
            print(f"  {n:2} converter(s): {e}")
            if n == 16:
                share, wake = idle_share(wqn, 4)
                print(f"   4 converters: {share * 100:5.2f}% of a core, {wake:6.0f} wake-ups a second")

    def modelled(hop_ns=0):
        out = subprocess.run([bench, "latency", str(TRIPS), str(hop_ns)], capture_output=True, text=True,
                             check=True).stdout
        m = re.search(r"p50 ([\d.]+) ms p99 ([\d.]+) ms", out)
        return float(m.group(1)), float(m.group(2))

    socat = socat_trips()
    real = wqn_trips(wqn)
    model = modelled()
    # A socat round trip is four hops between a program and a pty's far end, as wqn run's is;
    # the model once more with each hop taking a quarter of socat's median.
    hop = socat[0] / 4
    hosted = modelled(int(hop * 1e6))
    print(f"one-byte round trip through a null-modem pair's ptys, {TRIPS} trips at random phases"
          f" over {STARTS} starts:")
    rows = [
        ("modelled (virtual time)", model),
        ("wqn run (real time)", real),
        ("added by running it in real time", (real[0] - model[0], real[1] - model[1])),
        (f"modelled, pty hops of {hop * 1e3:.0f} us each", hosted),
        ("added beyond the pty hops", (real[0] - hosted[0], real[1] - hosted[1])),
        ("socat pty pair", socat),
    ]
    print(f"  {'':40} {'p50 ms':>8} {'p99 ms':>8}")
    for label, (p50, p99) in rows:
        print(f"  {label:40} {p50:8.3f} {p99:8.3f}")

if __name__ == "__main__":
    main()
