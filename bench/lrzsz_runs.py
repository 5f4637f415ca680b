#!/usr/bin/python3
"""lrzsz between the two ptys of a null-modem pair, RUNS times (default 20): sz on COM3
sends 96 KiB of random data to rz on COM4 at 115200 8N1. Prints each run's time against
the line time of the payload (10 bits a byte), how many runs finished within 1.2 times it,
and, side by side, how often the host's own ptys lose the last bytes a program writes right
before tcdrain and tcflush (sz ends that way: "OO", then a flush; a lost "OO" costs rz its
three 10 s end-of-session retries). Not part of CI: it takes several minutes.

    bench/lrzsz_runs.py build/wqn [RUNS]
"""
import filecmp
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wqnrun import WqnRun  # noqa: E402

PAYLOAD = 96 * 1024
BAUD = 115200


def host_pty_losses(tries=200):
    """A child writes "OO" to a fresh pty's slave, drains and flushes; the parent reads the
    master at once. Counts the tries in which the two bytes never arrived."""
    lost = 0
    for _ in range(tries):
        master, slave = pty.openpty()
        tty.setraw(slave)
        pid = os.fork()
        if pid == 0:
            os.write(slave, b"OO")
            termios.tcdrain(slave)
            termios.tcflush(slave, termios.TCIOFLUSH)
            os._exit(0)
        os.waitpid(pid, 0)
        got = b""
        while select.select([master], [], [], 0.05)[0]:
            try:
                got += os.read(master, 100)
            except OSError:
                break
        lost += got != b"OO"
        os.close(master)
        os.close(slave)
    return lost, tries


def main():
    wqn = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    tmp = tempfile.mkdtemp(prefix="wqn-lrzsz-")
    src = os.path.join(tmp, "payload.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(PAYLOAD))
    line_time = PAYLOAD * 10 / BAUD
    run = WqnRun(wqn, "--converters", "2", "--cable", "null-modem", "--link-dir", tmp)
    times = []
    try:
        com3, com4 = os.path.join(tmp, "COM3"), os.path.join(tmp, "COM4")
        for p in (com3, com4):
            subprocess.run(["stty", "-F", p, str(BAUD), "raw", "-echo", "-ixon", "-ixoff", "-crtscts"], check=True)
        for i in range(runs):
            out = os.path.join(tmp, f"in{i}")
            os.mkdir(out)
            with open(com4, "r+b", buffering=0) as t4, open(com3, "r+b", buffering=0) as t3:
                t0 = time.monotonic()
                rz = subprocess.Popen(["rz", "--binary", "--overwrite"], stdin=t4, stdout=t4,
                                      stderr=subprocess.DEVNULL, cwd=out)
                sz = subprocess.Popen(["sz", "--binary", src], stdin=t3, stdout=t3, stderr=subprocess.DEVNULL)
                sz_rc = sz.wait(timeout=120)
                rz_rc = rz.wait(timeout=120)
                took = time.monotonic() - t0
            ok = sz_rc == 0 and rz_rc == 0 and filecmp.cmp(src, os.path.join(out, "payload.bin"), shallow=False)
            times.append(took)
            print(f"run {i + 1:2}: {took:6.2f} s  {took / line_time:5.2f} x line time  {'intact' if ok else 'FAILED'}",
                  flush=True)
    finally:
        rc, _, _ = run.stop()
    within = sum(t <= 1.2 * line_time for t in times)
    print(f"line time of {PAYLOAD} bytes at {BAUD} 8N1: {line_time:.2f} s")
    print(f"within 1.2 x line time: {within} of {len(times)}; median {sorted(times)[len(times) // 2]:.2f} s, "
          f"worst {max(times):.2f} s (wqn exit {rc})")
    lost, tries = host_pty_losses()
    print(f"host ptys alone: the 2 bytes written before tcdrain + tcflush were lost in {lost} of {tries} tries")


if __name__ == "__main__":
    main()
