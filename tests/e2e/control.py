"""wqn ctl against a running wqn run: the control socket is private, `ctl status` shows the
settings a pyserial client made over RFC 2217, `ctl watch` shows the modem-line change made
on the far end of a null-modem pair, faults and cables change the machine, and bad requests
(unknown verb, bad JSON, a huge line, missing fields, a watcher that never reads) are
answered or dropped while wqn keeps serving."""
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop, until

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")


def row(run, name):
    """The fields of port `name` in `wqn ctl status`'s table."""
    rc, out, err = run.ctl("status")
    check(rc == 0, f"ctl status ran ({err.strip()!r})")
    lines = out.splitlines()
    heads = lines[0].split()
    for line in lines[1:]:
        f = line.split()
        if f and f[0] == name:
            # LINE is two words ("19200 7E1"); USB may be several.
            f = f[:3] + [f[3] + " " + f[4]] + f[5:]
            return dict(zip(heads, f[:len(heads) - 1] + [" ".join(f[len(heads) - 1:])]))
    raise AssertionError(f"no {name} in {out!r}")


def ask(sock_path, *lines, read=True):
    """Sends raw request lines on a fresh connection; returns the answers as objects."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(30)
        c.connect(sock_path)
        f = c.makefile("rwb")
        answers = []
        for line in lines:
            f.write(line + b"\n")
            f.flush()
            if read:
                got = f.readline()
                answers.append(json.loads(got) if got else None)
        return answers


# The default socket: a private directory, the socket itself 0600.
run = WqnRun(wqn, "--rfc2217", "0", "--no-pty")
try:
    st = os.stat(run.control)
    dst = os.stat(os.path.dirname(run.control))
    check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and stat.S_IMODE(dst.st_mode) == 0o700,
          f"default control socket {run.control} is 0600 in a 0700 directory")
    expect_clean_stop(run)
    check(not os.path.exists(run.control) and not os.path.exists(os.path.dirname(run.control)),
          "the socket and its directory went with the run")
finally:
    run.kill()

sock = os.path.join(tmp, "control")
run = WqnRun(wqn, "--converters", "2", "--cable", "null-modem", "--rfc2217", "0", "--control", sock)
try:
    check(run.control == sock, f"the control line names the socket ({run.control})")
    a, b = run.ports["COM3"], run.ports["COM4"]
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{a['tcp']}?timeout=15", 19200, bytesize=7,
                              parity=serial.PARITY_ODD, stopbits=serial.STOPBITS_TWO, timeout=15)
    check(until(lambda: row(run, "COM3")["LINE"] == "19200 7O2"), f"ctl status shows 19200 7O2 ({row(run, 'COM3')})")
    r = row(run, "COM3")
    check(r["PTY"] == a["pty"] and r["RFC2217"] == f"127.0.0.1:{a['tcp']}" and r["USB"].startswith("plugged"),
          f"ctl status shows the pty, the RFC 2217 address and the USB state ({r})")
    r4 = row(run, "COM4")
    check(r4["PTY"] == b["pty"] and r4["DSR"] == "on" and r4["DCD"] == "on", f"COM4's row: its pty, DSR and DCD on ({r4})")

    # The modem-line change made on COM3 reaches COM4's inputs across the cable.
    watch = subprocess.Popen([wqn, "ctl", "--control", sock, "watch"], stdout=subprocess.PIPE, text=True)
    rawwatch = subprocess.Popen([wqn, "ctl", "--control", sock, "watch", "--json"], stdout=subprocess.PIPE, text=True)
    watchers = lambda: ask(sock, b'{"verb": "status"}')[0]["watchers"]
    check(until(lambda: watchers() == 2), "both watchers are on")
    s.baudrate = 9600
    seen = []
    deadline = time.time() + 30
    while time.time() < deadline:
        line = watch.stdout.readline().strip()
        seen.append(line)
        if "COM3 settings line 9600 7O2" in line:
            break
    check(seen and "COM3 settings line 9600 7O2" in seen[-1], f"ctl watch saw the settings change ({seen})")
    s.dtr = False
    while time.time() < deadline:
        line = watch.stdout.readline().strip()
        seen.append(line)
        if "COM4 modem-lines" in line and "dsr off" in line and "dcd off" in line:
            break
    check("COM4 modem-lines" in seen[-1] and "dsr off" in seen[-1] and "cts on" in seen[-1],
          f"ctl watch: COM3's DTR off dropped DSR and DCD at COM4 ({seen[-3:]})")
    raw = []
    while time.time() < deadline:
        e = json.loads(rawwatch.stdout.readline())
        raw.append(e)
        if e["event"] == "modem-lines" and e["port"] == "COM4" and not e["dsr"]:
            break
    check(raw[-1]["dcd"] is False and raw[-1]["cts"] is True, f"ctl watch --json gives the same as JSON ({raw[-1]})")
    s.dtr = True

    # Faults and cables.
    rc, out, err = run.ctl("fault", "COM4", "stall", "data-in", "--count", "3")
    check(rc == 0 and "ok" in out, f"ctl fault COM4 stall data-in --count 3 ({out.strip()!r} {err.strip()!r})")
    rc, out, err = run.ctl("fault", "COM4", "melt", "data-in")
    check(rc == 2, f"an unknown fault kind is a usage error ({rc}, {err.strip()!r})")
    rc, out, err = run.ctl("clear-faults", "2")
    check(rc == 0, f"ctl clear-faults 2 ({err.strip()!r})")
    rc, out, err = run.ctl("cable", "COM3", "none")
    check(rc == 0 and until(lambda: row(run, "COM4")["DSR"] == "off" and row(run, "COM4")["CTS"] == "off"),
          "ctl cable COM3 none: COM4's inputs dropped")
    rc, out, err = run.ctl("cable", "COM3", "null-modem", "COM4")
    check(rc == 0 and until(lambda: row(run, "COM4")["DSR"] == "on"), "ctl cable COM3 null-modem COM4: joined again")
    rc, out, err = run.ctl("unplug", "COM9")
    check(rc == 1 and "no port COM9" in err, f"an unknown port fails with exit 1 ({err.strip()!r})")
    rc, out, err = run.ctl("plug", "COM3")
    check(rc == 1 and "plugged in already" in err, f"plugging a plugged converter fails ({err.strip()!r})")
    # A plug with the scenario's options: another device in the same place and cable.
    check(run.ctl("unplug", "COM4")[0] == 0, "ctl unplug COM4")
    rc, out, err = run.ctl("plug", "COM4", "--vid", "4660", "--expect", "none")
    check(rc == 0 and "no COM port" in out, f"ctl plug COM4 --vid 4660 --expect none: not a converter the driver takes ({out.strip()!r} {err.strip()!r})")
    check(run.ctl("unplug", "2")[0] == 0, "ctl unplug 2")
    rc, out, err = run.ctl("plug", "2", "--vid", "0x6A2F", "--expect", "COM9")
    check(rc == 1 and "expected COM9, got COM4" in err, f"an expectation that does not hold fails ({err.strip()!r})")
    check(until(lambda: row(run, "COM4")["DSR"] == "on"), "the new converter took the null-modem cable")
    rc, out, err = run.ctl("bogus")
    check(rc == 2 and "unknown ctl verb bogus" in err, f"an unknown verb is a usage error ({err.strip()!r})")
    for verb in ("status", "watch", "plug", "unplug", "cable", "fault", "clear-faults"):
        rc, out, err = run.ctl(verb, "--help")
        check(rc == 0 and "Usage: wqn ctl " + verb in out, f"wqn ctl {verb} --help")

    # Bad requests on the socket itself: each answered with a one-line error, nothing changed.
    answers = ask(sock, b'{"verb": "explode"}', b"this is not json", b'{"verb": "unplug"}',
                  b'{"verb": "fault", "port": "COM3", "kind": "stall"}', b'{"verb": "unplug", "port": "COM3", "force": 1}',
                  b'["verb", "status"]', b'{"verb": "fault", "port": "COM3", "kind": "stall", "endpoint": "data-in", "count": -1}',
                  b'{"verb": "status", "id": 7}')
    errors = [x.get("error") for x in answers[:-1]]
    check(all(x and x["ok"] is False for x in answers[:-1]), f"bad requests answered with errors ({errors})")
    check("unknown verb" in errors[0] and "bad JSON" in errors[1] and 'missing "port"' in errors[2]
          and 'missing "endpoint"' in errors[3] and 'no "force"' in errors[4], f"each error names its fault ({errors})")
    check(answers[-1]["ok"] and answers[-1]["id"] == 7 and len(answers[-1]["ports"]) == 2, "then a good request is answered, with its id")
    check(row(run, "COM3")["USB"].startswith("plugged"), "no bad request unplugged anything")

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(30)
        c.connect(sock)
        try:
            c.sendall(b"x" * (200 * 1024))
        except OSError:
            pass  # wqn may close before taking it all
        got = b""
        try:
            while not got.endswith(b"\n"):
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        check(b"longer than" in got, f"a huge line is refused ({got[:80]!r})")

    # A watcher that never reads: wqn keeps serving, and lets it go once its backlog is full
    # (the events come from DTR toggled on the far end).
    watch.kill()
    rawwatch.kill()
    check(until(lambda: watchers() == 0), "the two ctl watch processes are gone")
    idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    idle.connect(sock)
    idle.sendall(b'{"verb": "watch"}\n')
    check(until(lambda: watchers() == 1), "the idle watcher is on")
    n = 0
    deadline = time.time() + 120
    while watchers() == 1 and time.time() < deadline:
        s.dtr = n % 2 == 0
        n += 1
        time.sleep(0.03)
    check(watchers() == 0, f"the watcher that did not read was let go after {n} DTR changes")
    idle.close()
    s.dtr = True
    check(row(run, "COM3")["USB"].startswith("plugged") and row(run, "COM4")["DSR"] == "on", "wqn still serves after all that")
    s.close()
    expect_clean_stop(run)
finally:
    run.kill()
