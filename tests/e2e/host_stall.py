"""A host that stalls the wqn process (SIGSTOP, as heavy load does) loses no byte: the
machine's clock waits for the frames and polls that serve the converter, so its FIFOs
never overrun where a real machine would have kept up."""
import os
import signal
import sys
import tempfile
import threading
import time

import serial

from wqnrun import WqnRun, check, expect_clean_stop, status

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
st = os.path.join(tmp, "status.json")
run = WqnRun(wqn, "--rfc2217", "0", "--no-pty", "--status-file", st)
try:
    port = run.ports["COM3"]
    s = serial.serial_for_url(f"rfc2217://127.0.0.1:{port['tcp']}?timeout=15", 115200,
                              timeout=15)
    status(st, "COM3", baud=115200)
    done = threading.Event()
    stalls = 0

    def stall():
        # 80 ms stops, far longer than the converter's 256-byte FIFO lasts at 115200 (22 ms).
        global stalls
        while not done.wait(0.25):
            os.kill(run.proc.pid, signal.SIGSTOP)
            time.sleep(0.08)
            os.kill(run.proc.pid, signal.SIGCONT)
            stalls += 1

    data = os.urandom(32768)
    stopper = threading.Thread(target=stall)
    stopper.start()
    try:
        s.write(data)
        got = bytearray()
        deadline = time.time() + 120
        while len(got) < len(data) and time.time() < deadline:
            got += s.read(len(data) - len(got))
    finally:
        done.set()
        stopper.join()
    check(stalls >= 5, f"the process was stopped {stalls} times while the bytes moved")
    check(bytes(got) == data, f"{len(data)} bytes came back intact ({len(got)} read)")
    entry = status(st, "COM3")
    check(entry.get("overruns") == 0, f"the converter counted no overrun ({entry.get('overruns')})")
    s.close()
    expect_clean_stop(run)
finally:
    if run.proc.poll() is None:
        os.kill(run.proc.pid, signal.SIGCONT)
    run.kill()
