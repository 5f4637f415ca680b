"""Line captures read back by sigrok-cli's VCD input and UART decoder: "hello" at 9600 7E2
and a break on a loopback plug decode to those bytes and a break; a receiver set to
another rate than its sender sees framing errors on its RX wire; the size limit stops the
capture cleanly and says so."""
import os
import subprocess
import sys
import tempfile

from wqnrun import check

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")


def scenario(text, *options):
    path = os.path.join(tmp, "s.scn")
    with open(path, "w") as f:
        f.write(text)
    r = subprocess.run([wqn, "scenario", path, *options], capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"scenario ran ({r.stderr.strip()!r})")
    return r.stdout


def decode(vcd, channel, uart):
    r = subprocess.run(["sigrok-cli", "-i", vcd, "-I", "vcd", "-P", f"uart:rx={channel}:{uart}:format=hex",
                        "-A", "uart=rx-data:rx-break:rx-warnings"], capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"sigrok-cli read {os.path.basename(vcd)} ({r.stderr.strip()!r})")
    return [line.split(": ", 1)[1] for line in r.stdout.splitlines() if ": " in line]


# sigrok's decoder knows at most 1.5 stop bits; the second stop bit of 7E2 reads as idle line.
fmt_7e2 = "baudrate=9600:data_bits=7:parity=even:stop_bits=1.0"

hello = os.path.join(tmp, "hello.vcd")
out = scenario("""plug A cable=loopback
open A
set A 9600 7E2
write A "hello"
expect A "hello"
escape A SETBREAK
wait 20ms
escape A CLRBREAK
wait 20ms
""", "--line-capture", hello)
check(f"line capture {hello}:" in out, "the scenario reported its line capture")
for wire in ("A_TX", "A_RX"):
    got = decode(hello, wire, fmt_7e2)
    data = [a for a in got if len(a) == 2]
    check(data[:5] == ["68", "65", "6C", "6C", "6F"], f"{wire} decodes to 'hello' ({got})")
    check("Break condition" in got, f"{wire} shows the break ({got})")
    check("Frame error" not in got[:5] and "Parity error" not in got, f"{wire}: no errors before the break ({got})")

# The same characters at 19200 8N1 into a receiver set to 9600 7E2.
mismatch = os.path.join(tmp, "mismatch.vcd")
scenario("""plug A
plug B
cable A null-modem B
open A
open B
set A 19200 8N1
set B 9600 7E2
write A "hello"
wait 50ms
""", "--line-capture", mismatch)
got = decode(mismatch, "B_RX", fmt_7e2)
check(got.count("Frame error") >= 2, f"B's RX at 9600 7E2 shows framing errors ({got})")
got = decode(mismatch, "A_TX", "baudrate=19200")
check([a for a in got if len(a) == 2] == ["68", "65", "6C", "6C", "6F"] and "Frame error" not in got,
      f"A's TX read at its own 19200 8N1 is clean ({got})")

# The limit: the capture stops at a whole timestamp, still a dump sigrok reads.
limited = os.path.join(tmp, "limited.vcd")
out = scenario("""plug A cable=loopback
open A
set A 115200 8N1
write A pattern:20000
read A 20000 timeout=5000
""", "--line-capture", limited, "--line-capture-limit", "16K")
check("stopped at the limit of 16384 bytes" in out, f"the limit was reported ({out[-300:]!r})")
check(os.path.getsize(limited) <= 16384, f"the capture kept to its limit ({os.path.getsize(limited)} bytes)")
got = decode(limited, "A_TX", "baudrate=115200")
check(len([a for a in got if len(a) == 2]) > 50 and "Frame error" not in got,
      f"the cut capture still decodes ({len(got)} annotations)")
