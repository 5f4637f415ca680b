"""An RFC 2217 client leaving the port: one that half-closes or closes with a backlog of
unsent data no longer keeps the next client out, and a pty program's settings hold again
once the client has gone."""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop, status, until

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
st = os.path.join(tmp, "status.json")


def settled_tx(name):
    """The converter's transmitted count once it has stopped moving."""
    last = [None, time.time()]

    def still():
        now = status(st, name)["tx_chars"]
        if now != last[0]:
            last[0], last[1] = now, time.time()
        return time.time() - last[1] > 1.0
    check(until(still, timeout=120), "the line went quiet")
    return last[0]


def backlog_client(tcp, leave):
    """A raw client that queues far more than the port holds, then leaves with `leave`."""
    c = socket.create_connection(("127.0.0.1", tcp), timeout=15)
    c.setblocking(False)
    block = b"\x55" * 65536
    sent = 0
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            sent += c.send(block)
        except BlockingIOError:
            if sent >= 512 * 1024:
                break
            time.sleep(0.01)
    leave(c)
    return sent


def first_client_at(tcp, timeout=20):
    """Opens the port over RFC 2217, retrying while it is refused: the connection may come
    before the departure of the last client has been seen. A refused client waits out its
    negotiation time, so that is kept short here."""
    deadline = time.time() + timeout
    while True:
        try:
            return serial.serial_for_url(f"rfc2217://127.0.0.1:{tcp}?timeout=3", 115200, timeout=15)
        except (serial.SerialException, OSError) as e:
            print("retrying:", e)
            if time.time() > deadline:
                raise
            time.sleep(0.1)


def drained(fd):
    """Reads what earlier clients left arriving on a pty until it has been quiet a second."""
    quiet = [time.time()]

    def still():
        r, _, _ = select.select([fd], [], [], 0.05)
        if r and os.read(fd, 65536):
            quiet[0] = time.time()
        return time.time() - quiet[0] > 1.0
    check(until(still, timeout=120), "the far end went quiet")


run = WqnRun(wqn, "--converters", "2", "--cable", "null-modem", "--rfc2217", "0",
             "--link-dir", tmp, "--status-file", st)
try:
    tcp = run.ports["COM3"]["tcp"]
    url = f"rfc2217://127.0.0.1:{tcp}?timeout=15"
    link, far = os.path.join(tmp, "COM3"), os.path.join(tmp, "COM4")
    subprocess.run(["stty", "-F", link, "19200", "raw", "-echo"], check=True)
    subprocess.run(["stty", "-F", far, "115200", "raw", "-echo"], check=True)
    status(st, "COM3", baud=19200)
    status(st, "COM4", baud=115200)

    for how, leave in (("half-closed", lambda c: c.shutdown(socket.SHUT_WR)),
                       ("closed", lambda c: c.close())):
        before = status(st, "COM3")["tx_chars"]
        sent = backlog_client(tcp, leave)
        t0 = time.time()
        s = first_client_at(tcp)
        check(True, f"a new client got the port {time.time() - t0:.1f} s after a {how} one left {sent} bytes unsent")
        s.close()
        left = settled_tx("COM3") - before
        check(left < 128 * 1024, f"of the {how} client's {sent} bytes, {left} were sent, the rest dropped")
        status(st, "COM3", baud=19200)

    # The client changes what a pty cannot carry, and the rate; after it goes, the pty's
    # termios holds again, DTR and RTS are up and break is off.
    s = serial.serial_for_url(url, 115200, timeout=15)
    s.dtr = False
    s.rts = False
    s.break_condition = True
    status(st, "COM3", baud=115200, dtr=False, rts=False, **{"break": True})
    s.close()
    status(st, "COM3", baud=19200, dtr=True, rts=True, **{"break": False})
    check(True, "after the client left, the pty's 19200 holds again, DTR and RTS on, break off")

    # A client's last bytes go out at its own rate before the pty's comes back: COM4 at
    # 115200 receives them intact only if they were not sent at COM3's 19200.
    with open(far, "rb", buffering=0) as p:
        drained(p.fileno())
        s = serial.serial_for_url(url, 115200, timeout=15)
        s.write(b"last words")
        s.close()
        got = b""
        deadline = time.time() + 15
        while len(got) < 10 and time.time() < deadline:
            got += os.read(p.fileno(), 10 - len(got))
    check(got == b"last words", f"the client's last bytes went out at its rate ({got!r})")
    status(st, "COM3", baud=19200)
    expect_clean_stop(run)
finally:
    run.kill()
