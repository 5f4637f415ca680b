"""lrzsz: sz on COM3 sends a file that rz on COM4 receives through a null-modem cable."""
import filecmp
import os
import subprocess
import sys
import tempfile

from wqnrun import WqnRun, check, expect_clean_stop

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
src = os.path.join(tmp, "payload.bin")
with open(src, "wb") as f:
    f.write(os.urandom(24 * 1024) + bytes(range(256)) * 16 + b"\x18\x11\x13\xff" * 64)
outdir = os.path.join(tmp, "in")
os.mkdir(outdir)
run = WqnRun(wqn, "--converters", "2", "--cable", "null-modem", "--link-dir", tmp)
try:
    com3, com4 = os.path.join(tmp, "COM3"), os.path.join(tmp, "COM4")
    for p in (com3, com4):
        subprocess.run(["stty", "-F", p, "115200", "raw", "-echo", "-ixon", "-ixoff", "-crtscts"], check=True)
    with open(com4, "r+b", buffering=0) as t4, open(com3, "r+b", buffering=0) as t3:
        rz = subprocess.Popen(["rz", "--binary", "--overwrite"], stdin=t4, stdout=t4, stderr=subprocess.PIPE, cwd=outdir)
        sz = subprocess.Popen(["sz", "--binary", src], stdin=t3, stdout=t3, stderr=subprocess.PIPE)
        try:
            sz_rc = sz.wait(timeout=90)
            # sz ends with "OO" and then flushes its tty; a pty's tcdrain does not wait, so the
            # host kernel may drop the two bytes before we read them, and rz then asks three
            # more times, 10 s each, before it ends (successfully).
            rz_rc = rz.wait(timeout=60)
        except subprocess.TimeoutExpired:
            sz.kill()
            rz.kill()
            raise SystemExit("FAILED: lrzsz transfer timed out")
    dst = os.path.join(outdir, "payload.bin")
    check(sz_rc == 0 and rz_rc == 0, f"sz and rz succeeded ({sz_rc}, {rz_rc})")
    check(os.path.exists(dst) and filecmp.cmp(src, dst, shallow=False), "the file arrived intact")
    expect_clean_stop(run)
finally:
    run.kill()
