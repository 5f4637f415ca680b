"""pyserial through rfc2217:// on a loopback cable: settings, data, modem lines, break,
purge, close and reopen, and one client at a time."""
import os
import socket
import sys
import tempfile
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop, status, until

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
st = os.path.join(tmp, "status.json")
run = WqnRun(wqn, "--rfc2217", "0", "--no-pty", "--status-file", st)
try:
    port = run.ports["COM3"]
    url = f"rfc2217://127.0.0.1:{port['tcp']}?timeout=15"
    s = serial.serial_for_url(url, 115200, timeout=15)
    status(st, "COM3", baud=115200, data_bits=8, parity="N", stop_bits="1")
    check(True, "115200 8N1 reached the converter")

    # A second client is refused while the first holds the port.
    with socket.create_connection(("127.0.0.1", port["tcp"]), timeout=15) as c:
        c.settimeout(15)
        msg = c.recv(200)
        check(b"in use" in msg, f"second client refused ({msg!r})")

    data = os.urandom(65536) + bytes([0xFF, 0xFF, 0x00, 0xFF])
    s.write(data)
    got = bytearray()
    # About 6 s at the line rate; pyserial's client handles every byte in Python, so a busy
    # host can take several times that.
    deadline = time.time() + 120
    while len(got) < len(data) and time.time() < deadline:
        got += s.read(len(data) - len(got))
    check(bytes(got) == data, f"{len(data)} random bytes with 0xFF came back intact ({len(got)} read)")

    check(s.cts and s.dsr and s.cd and not s.ri, "modem lines read: CTS DSR DCD on, RI off")
    s.dtr = False
    status(st, "COM3", dtr=False)
    check(until(lambda: not s.dsr and not s.cd), "DTR off reached the converter; DSR and DCD dropped on the plug")
    s.rts = False
    status(st, "COM3", rts=False)
    check(until(lambda: not s.cts), "RTS off reached the converter; CTS dropped")
    s.dtr = True
    s.rts = True
    status(st, "COM3", dtr=True, rts=True)
    check(True, "DTR and RTS on again")

    s.break_condition = True
    status(st, "COM3", **{"break": True})
    s.break_condition = False
    status(st, "COM3", **{"break": False})
    check(True, "break set and cleared on the converter")

    s.write(b"stale bytes")
    check(until(lambda: s.in_waiting >= 11), "stale bytes came back")
    s.reset_input_buffer()
    s.write(b"fresh")
    check(s.read(5) == b"fresh", "purge of the receive side dropped what was there")
    s.reset_output_buffer()

    s.baudrate = 9600
    s.bytesize = serial.SEVENBITS
    s.parity = serial.PARITY_EVEN
    s.stopbits = serial.STOPBITS_TWO
    status(st, "COM3", baud=9600, data_bits=7, parity="E", stop_bits="2")
    check(True, "9600 7E2 reached the converter")
    s.write(b"hello 7E2")
    check(s.read(9) == b"hello 7E2", "7-bit data at 9600 came back")
    # A rate the converter cannot run: the server answers with the rate in effect, which
    # pyserial takes as a refusal; the line keeps its rate.
    try:
        s.baudrate = 110
        refused = False
    except (ValueError, serial.SerialException):
        refused = True
    check(refused, "110 baud refused: the server answered the rate in effect")
    status(st, "COM3", baud=9600)
    s.write(b"still 9600")
    check(s.read(10) == b"still 9600", "the line runs on at 9600")
    s.close()

    # Reopened, this time polling the modem state instead of waiting for notifications.
    s = serial.serial_for_url(url + "&poll_modem", 115200, timeout=15)
    s.write(b"again")
    check(s.read(5) == b"again", "closed and reopened")
    check(s.cts and s.dsr, "polled modem state")
    s.close()
    expect_clean_stop(run)
finally:
    run.kill()
