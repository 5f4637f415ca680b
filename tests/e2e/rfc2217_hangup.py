"""A client that floods the port with line settings and hangs up while the server is not
reading it (its commands wait for the port): the port is free for the next client at once,
and a fresh pyserial client is served (the server noticed the hang-up only once the port had
worked through the flood, and turned the next client away as 'in use' until then); and one
that leaves the line in break does not keep the next client's bytes off it."""
import socket
import sys
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop

wqn = sys.argv[1]
run = WqnRun(wqn, "--rfc2217", "0", "--no-pty")
try:
    tcp = run.ports["COM3"]["tcp"]
    flood = bytearray([255, 251, 44, 255, 253, 44])
    for i in range(300):
        baud = 9600 if i % 2 else 115200
        flood += bytes([255, 250, 44, 1]) + baud.to_bytes(4, "big") + bytes([255, 240])
    with socket.create_connection(("127.0.0.1", tcp), timeout=15) as c:
        c.sendall(flood)
        time.sleep(0.5)  # the server reads until 64 commands wait for the port
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{tcp}?timeout=60", 115200, timeout=15)
    s.write(b"after the flood\r\n")
    got = b""
    deadline = time.time() + 30
    while len(got) < 17 and time.time() < deadline:
        got += s.read(17 - len(got))
    check(got == b"after the flood\r\n", f"a fresh client was served after the flooding one hung up ({got!r})")
    s.close()

    # A client that leaves with the line in break: the next one's bytes still go out.
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{tcp}?timeout=15", 115200, timeout=15)
    s.break_condition = True
    time.sleep(0.2)
    s.close()
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{tcp}?timeout=15", 115200, timeout=15)
    s.write(b"after a break\r\n")
    got = s.read(15)
    check(got == b"after a break\r\n", f"the next client's bytes went out after one left in break ({got!r})")
    s.close()
    expect_clean_stop(run)
finally:
    run.kill()
