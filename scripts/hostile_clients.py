#!/usr/bin/python3
"""Hostile RFC 2217 clients against a real `wqn run` server, each followed by a fresh pyserial client.

    scripts/hostile_clients.py WQN CORPUS_DIR... [--max N] [--seconds S]

Starts `wqn run --rfc2217 0 --no-pty` with a loopback plug, then for each file of the
corpora (the fuzz targets' RFC 2217 inputs, at most N, within S seconds): connects, sends
the file's bytes in pieces, reads what comes back, hangs up; then a fresh pyserial client
opens the port through rfc2217://, sets the line, and must get its bytes back through the
loopback plug. Prints the counts; exits 1 when a fresh client was not served.
All traffic goes to 127.0.0.1 only; every loop is bounded.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import serial  # noqa: E402
from wqnrun import WqnRun  # noqa: E402


def hostile(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.settimeout(0.05)
        for i in range(0, len(data), 97):
            try:
                s.sendall(data[i:i + 97])
            except OSError:
                return
            try:
                s.recv(65536)
            except (socket.timeout, OSError):
                pass
        try:
            s.recv(65536)
        except (socket.timeout, OSError):
            pass


def fresh(port, n):
    ser = serial.serial_for_url(f"rfc2217://127.0.0.1:{port}?timeout=10", baudrate=115200, timeout=5)
    try:
        ser.reset_input_buffer()
        msg = b"fresh client %d\r\n" % n
        ser.write(msg)
        got = b""
        deadline = time.time() + 10
        while len(got) < len(msg) and time.time() < deadline:
            got += ser.read(len(msg) - len(got))
        return got == msg
    finally:
        ser.close()


def main():
    args = sys.argv[1:]
    limit, seconds = 200, 300.0
    if "--max" in args:
        i = args.index("--max")
        limit = int(args[i + 1])
        del args[i:i + 2]
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    wqn, dirs = args[0], args[1:]
    files = sorted(os.path.join(d, f) for d in dirs if os.path.isdir(d) for f in os.listdir(d))
    # Largest first: the most hostile streams are tried when the budget is short.
    files.sort(key=lambda f: -os.path.getsize(f))
    run = WqnRun(wqn, "--converters", "1", "--cable", "loopback", "--rfc2217", "0", "--no-pty")
    tcp = next(iter(run.ports.values()))["tcp"]
    tried = served = 0
    start = time.time()
    try:
        for f in files[:limit]:
            if time.time() - start > seconds:
                break
            with open(f, "rb") as fh:
                hostile(tcp, fh.read())
            tried += 1
            ok = False
            try:
                ok = fresh(tcp, tried)
            except Exception as e:  # noqa: BLE001 - any failure of the fresh client counts
                print(f"fresh client after {f}: {e}", file=sys.stderr)
            served += ok
            if not ok:
                print(f"not served after {f}", file=sys.stderr)
    finally:
        code, _, err = run.stop()
    print(f"hostile RFC 2217 clients {tried}, a fresh pyserial client served after {served} of them, "
          f"server exit {code}")
    if code != 0:
        print(err, file=sys.stderr)
    return 0 if served == tried and code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
