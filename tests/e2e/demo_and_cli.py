"""`wqn demo` exits 0 with its summary and non-zero when the integrity check is made to fail;
the command line answers bad flags, ports in use and unusable files with one-line errors."""
import socket
import subprocess
import sys
import tempfile

import serial

from wqnrun import WqnRun, check, expect_clean_stop

wqn = sys.argv[1]


def wqn_run(*args, timeout=120):
    return subprocess.run([wqn, *args], capture_output=True, text=True, timeout=timeout)


r = wqn_run("demo", "--bytes", "131072")
check(r.returncode == 0, f"demo exits 0 (rc {r.returncode}: {r.stderr.strip()})")
for what in ("COM3", "COM4", "summary", "intact", "of the line rate", "line errors", "events seen",
             "ep 0x82", "NAKs", "nothing leaked"):
    check(what in r.stdout, f"demo summary shows {what!r}")
check("t=" in r.stdout and "[#" not in r.stdout, "plain progress lines when not on a terminal")

r = wqn_run("demo", "--converters", "32", "--bytes", "16384")
check(r.returncode == 0, f"demo over 16 pairs exits 0 (rc {r.returncode}: {r.stderr.strip()})")
check(all(f"COM{n}: sent 16384 bytes, received 16384 bytes, intact" in r.stdout for n in range(3, 35)),
      "COM3 to COM34 each received every byte intact")
check(all(f"USB bus {b}: 8 converters" in r.stdout for b in range(1, 5)) and "of its frame budget" in r.stdout,
      "the summary gives each of the four buses' load")

tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
run = WqnRun(wqn, "--converters", "32", "--cable", "null-modem", "--link-dir", tmp, timeout=60)
try:
    check(sorted(run.ports) == sorted(f"COM{n}" for n in range(3, 35)), "wqn run serves COM3 to COM34 through hubs")
    a = serial.Serial(tmp + "/COM33", 115200, timeout=15)
    b = serial.Serial(tmp + "/COM34", 115200, timeout=15)
    a.write(b"through the hubs")
    check(b.read(16) == b"through the hubs", "bytes cross the last null-modem pair, behind a hub")
    a.close()
    b.close()
    expect_clean_stop(run)
finally:
    run.kill()

r = wqn_run("demo", "--bytes", "16384", "--corrupt-for-test")
check(r.returncode != 0 and "FAILED" in r.stdout, f"a corrupted byte makes the demo fail (rc {r.returncode})")
check("bad bytes" in r.stdout, "the summary names the bad bytes")

r = wqn_run("--help")
check(r.returncode == 0 and all(s in r.stdout for s in ("demo", "run", "scenario")), "wqn --help lists the subcommands")
for sub in ("demo", "run", "scenario"):
    r = wqn_run(sub, "--help")
    check(r.returncode == 0 and "--" in r.stdout, f"wqn {sub} --help")
check("--corrupt-for-test" not in wqn_run("demo", "--help").stdout, "the test flag stays hidden")


def one_line_error(args, rc, words):
    r = wqn_run(*args, timeout=30)
    lines = r.stderr.strip().splitlines()
    check(r.returncode == rc and len(lines) == 1 and all(w in lines[0] for w in words),
          f"wqn {' '.join(args)}: exit {r.returncode}, {r.stderr.strip()!r}")


tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
one_line_error(["demo", "--baud", "110", "--bytes", "1000"], 1, ["110 baud", "no such rate"])
one_line_error(["run", "--bogus"], 2, ["--bogus"])
one_line_error(["bogus"], 2, ["unknown subcommand bogus"])
one_line_error(["--bogus"], 2, ["unknown option --bogus"])
one_line_error(["run", "--no-pty"], 2, ["--rfc2217"])
one_line_error(["run", "--cable", "rope"], 2, ["rope"])
one_line_error(["run", "--converters", "3", "--cable", "null-modem"], 2, ["even"])
one_line_error(["demo", "--converters", "5"], 2, ["even"])
one_line_error(["run", "--converters", "33"], 2, ["--converters"])
one_line_error(["scenario", tmp + "/missing.scn"], 2, ["missing.scn"])
one_line_error(["run", "--capture", "/nonexistent/dir/x.pcap"], 2, ["/nonexistent/dir"])
one_line_error(["run", "--link-dir", tmp + "/nodir"], 2, ["nodir"])
one_line_error(["demo"] + ["--bytes", "0"], 2, ["--bytes"])
with socket.socket() as busy:
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    one_line_error(["run", "--no-pty", "--rfc2217", str(busy.getsockname()[1])], 1, ["in use"])
