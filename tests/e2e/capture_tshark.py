"""tshark reads the USB capture of a `wqn run` session without malformed packets."""
import os
import sys
import tempfile

import serial

from wqnrun import WqnRun, check, expect_clean_stop, tshark

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
cap = os.path.join(tmp, "session.pcap")
run = WqnRun(wqn, "--capture", cap, "--link-dir", tmp)
try:
    s = serial.Serial(os.path.join(tmp, "COM3"), 115200, timeout=15)
    s.write(b"captured bytes\xff\x00" * 20)
    check(len(s.read(320)) == 320, "bytes came back")
    s.close()
    expect_clean_stop(run)
finally:
    run.kill()

def packets(*args):
    r = tshark(cap, *args)
    check(r.returncode == 0, f"tshark {' '.join(args)} ran ({r.stderr.strip()[:200]})")
    return len(r.stdout.splitlines())
total = packets()
malformed = packets("-Y", "_ws.malformed || _ws.expert.severity == error")
bulk = packets("-Y", "usb.transfer_type == 0x03 && usb.capdata")
check(total > 20, f"the capture holds {total} packets")
check(bulk > 0, f"{bulk} bulk packets carry data")
check(malformed == 0, f"no malformed packets ({malformed})")
