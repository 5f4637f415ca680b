"""`wqn run` and its files: a registry save that fails leaves the old file whole and fails the
run; the status file goes through a link and refuses what is no regular file; a capture that
can no longer be written ends the run at once and stays readable by tshark; a FIFO as an
input file is refused at once instead of blocking the run."""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import serial

from wqnrun import WqnRun, check, status, tshark

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")


def file_limit(limit):
    """A file size limit for the child: writes past it fail as on a full disk."""
    def pre():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return pre


def start(*args, limit=None):
    p = subprocess.Popen([wqn, "run", "--no-pty", "--rfc2217", "0", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, preexec_fn=file_limit(limit) if limit else None)
    port = None
    while True:
        line = p.stdout.readline()
        m = re.search(r"127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
        if not line or line.strip() == "ready":
            return p, port


def finish(p, timeout=20):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise SystemExit("wqn run did not end")
    return p.returncode, out, err


# The registry: a save that cannot be written completely fails the run with one line, and
# the file keeps the COM numbers of the last good save.
reg = os.path.join(tmp, "registry.json")
rc, out, err = finish(start("--registry", reg)[0])
check(rc == 0 and os.path.getsize(reg) > 0, f"a run saves its registry (rc {rc}, {err.strip()!r})")
data = json.load(open(reg))
data["Padding"] = {f"v{i}": {"type": 3, "data": [0] * 64} for i in range(400)}
with open(reg, "w") as f:
    json.dump(data, f, indent=2)
before = open(reg).read()
rc, out, err = finish(start("--registry", reg, limit=8192)[0])
lines = err.strip().splitlines()
check(rc == 1 and len(lines) == 1 and "cannot write" in lines[0] and reg in lines[0],
      f"a registry save that fails ends the run with exit 1 and one line (rc {rc}, {err.strip()!r})")
check(open(reg).read() == before, "the old registry file is left whole")
check(sorted(os.listdir(tmp)) == ["registry.json"], f"no temporary file is left ({os.listdir(tmp)})")

# The status file is written through a link to its target; a FIFO is refused, not replaced.
target = os.path.join(tmp, "status-target.json")
link = os.path.join(tmp, "status.json")
os.symlink(target, link)
p, _ = start("--status-file", link)
try:
    status(link, "COM3", baud=9600)
    check(os.path.islink(link) and os.path.isfile(target), "the status link stays a link and its target is written")
finally:
    rc, out, err = finish(p)
check(rc == 0, f"clean stop (rc {rc}, {err.strip()!r})")
# A status write that fails (here past a file size limit) ends the run with one line.
small = os.path.join(tmp, "small-status.json")
p = subprocess.Popen([wqn, "run", "--no-pty", "--rfc2217", "0", "--status-file", small], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True, preexec_fn=file_limit(64))
rc, out, err = finish(p, timeout=30) if p.wait(timeout=30) is not None else (None, "", "")
lines = err.strip().splitlines()
check(rc == 1 and len(lines) == 1 and "cannot write" in lines[0] and not os.path.exists(small),
      f"a status write that fails ends the run with one line and leaves no part of a file (rc {rc}, {err.strip()!r})")
fifo = os.path.join(tmp, "fifo")
os.mkfifo(fifo)
for opt in ("--status-file", "--registry", "--capture"):
    t0 = time.time()
    try:
        r = subprocess.run([wqn, "run", "--no-pty", "--rfc2217", "0", opt, fifo], capture_output=True, text=True,
                           timeout=15)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"FAILED: wqn run {opt} FIFO blocked")
    lines = r.stderr.strip().splitlines()
    check(r.returncode == 1 and len(lines) == 1 and "not a regular file" in lines[0],
          f"{opt} FIFO is refused at once with one line (rc {r.returncode}, {r.stderr.strip()!r}, {time.time() - t0:.1f} s)")
    check(os.path.exists(fifo) and not os.path.isfile(fifo), f"{opt}: the FIFO is left a FIFO")

try:
    r = subprocess.run([wqn, "scenario", fifo], capture_output=True, text=True, timeout=15)
except subprocess.TimeoutExpired:
    raise SystemExit("FAILED: wqn scenario FIFO blocked")
check(r.returncode == 1 and "not a regular file" in r.stderr, f"a scenario FIFO is refused ({r.stderr.strip()!r})")

# A capture that hits the file size limit ends the run at once; tshark reads what was written.
cap = os.path.join(tmp, "limited.pcap")
p, port = start("--capture", cap, limit=20000)
t0 = time.time()
try:
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{port}", 115200, timeout=1)
    while p.poll() is None and time.time() - t0 < 30:
        s.write(b"c" * 1000)
        s.read(1000)
except (serial.SerialException, OSError):
    pass  # the run ended under the client
ended = time.time() - t0
rc, out, err = finish(p)
lines = err.strip().splitlines()
check(rc == 1 and len(lines) == 1 and "cannot write capture file" in lines[0] and ended < 30,
      f"a capture write that fails ends the run (rc {rc}, {err.strip()!r}, after {ended:.1f} s)")
r = tshark(cap)
check(r.returncode == 0 and len(r.stdout.splitlines()) > 10 and "cut short" not in r.stderr,
      f"tshark reads the capture written so far ({len(r.stdout.splitlines())} packets, {r.stderr.strip()[:200]!r})")

# Links: a run killed with SIGKILL leaves its links; the next run takes them back (its own
# pty may have the number of the one that went), and a second run beside a live one is refused.
links = os.path.join(tmp, "links")
os.mkdir(links)
first = WqnRun(wqn, "--link-dir", links)
first.kill()
check(os.path.islink(os.path.join(links, "COM3")), "a killed run leaves its link")
second = WqnRun(wqn, "--link-dir", links)
try:
    check(os.readlink(os.path.join(links, "COM3")) == second.ports["COM3"]["pty"],
          "the restart after kill -9 takes the link back")
    r = subprocess.run([wqn, "run", "--link-dir", links], capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and "is in use" in r.stderr, f"a live run's link is refused ({r.stderr.strip()!r})")
    rc, out, err = second.stop()
    check(rc == 0 and not os.path.lexists(os.path.join(links, "COM3")), f"the link goes with its run (rc {rc})")
finally:
    second.kill()
