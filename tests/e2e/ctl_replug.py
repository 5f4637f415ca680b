"""A pyserial program keeps working while `wqn ctl` unplugs and replugs its converter: over
the pty and over RFC 2217, on a loopback plug, it sees its bytes come back, then nothing while
the converter is gone, then its bytes again once it is back, at the settings it made."""
import os
import subprocess
import sys
import tempfile
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop, until

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")


def echo(s, data, timeout):
    """Writes `data` and reads until it came back (bytes written earlier may come first)."""
    s.write(data)
    got = b""
    deadline = time.time() + timeout
    while data not in got and time.time() < deadline:
        got += s.read(max(1, s.in_waiting))
    return data in got, got


def replug(run, s, how, line):
    ok, got = echo(s, b"before", 30)
    check(ok, f"{how}: bytes come back before the unplug ({got!r})")
    rc, out, err = run.ctl("unplug", "COM3")
    check(rc == 0, f"{how}: ctl unplug COM3 ({err.strip()!r})")
    check(until(lambda: "unplugged" in run.ctl("status")[1]), f"{how}: ctl status shows it unplugged")
    s.write(b"gone")
    got = s.read(4)
    check(got == b"", f"{how}: nothing comes back while the converter is gone ({got!r})")
    rc, out, err = run.ctl("plug", "COM3")
    check(rc == 0 and "COM3" in out, f"{how}: ctl plug COM3 ({out.strip()!r} {err.strip()!r})")
    ok, got = echo(s, b"after", 60)
    check(ok, f"{how}: bytes come back after the plug ({got!r})")
    check(until(lambda: line in run.ctl("status")[1]), f"{how}: the converter is back at the program's {line}")


run = WqnRun(wqn, "--rfc2217", "0", "--control", os.path.join(tmp, "control"))
try:
    port = run.ports["COM3"]
    with serial.Serial(port["pty"], 19200, timeout=2) as s:
        check(until(lambda: "19200 8N1" in run.ctl("status")[1]), "the pty's 19200 8N1 reached the converter")
        replug(run, s, "pty", "19200 8N1")
    with serial.serial_for_url(f"rfc2217://127.0.0.1:{port['tcp']}?timeout=15", 19200, bytesize=7,
                               parity=serial.PARITY_EVEN, timeout=2) as s:
        check(until(lambda: "19200 7E1" in run.ctl("status")[1]), "RFC 2217's 19200 7E1 reached the converter")
        replug(run, s, "rfc2217", "19200 7E1")
    expect_clean_stop(run)
finally:
    run.kill()
