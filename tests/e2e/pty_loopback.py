"""pyserial on the pty of a loopback port: bytes back, a termios baud change reaching the
converter, and the far end of a pty cable played by this script."""
import grp
import os
import subprocess
import sys
import tempfile
import termios

import serial

from wqnrun import WqnRun, check, expect_clean_stop, status, until

wqn = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="wqn-e2e-")
st = os.path.join(tmp, "status.json")
run = WqnRun(wqn, "--link-dir", tmp, "--status-file", st)
try:
    link = os.path.join(tmp, "COM3")
    check(os.path.realpath(link) == run.ports["COM3"]["pty"], "COM3 link points at the pty")
    s = serial.Serial(link, 115200, timeout=15)
    status(st, "COM3", baud=115200)
    check(True, "115200 set with termios reached the converter")
    data = bytes(range(256)) * 16
    s.write(data)
    got = bytearray()
    while len(got) < len(data):
        chunk = s.read(len(data) - len(got))
        if not chunk:
            break
        got += chunk
    check(bytes(got) == data, "4096 bytes came back through the pty")
    # tcflush of the input queue reaches the port as a receive purge.
    s.write(b"stale bytes")
    check(until(lambda: s.in_waiting >= 11), "stale bytes came back")
    s.reset_input_buffer()
    # The port carries out requests in order: once the baud change made after the flush has
    # reached the converter, the purge is done and cannot catch the fresh bytes.
    s.baudrate = 19200
    status(st, "COM3", baud=19200)
    check(True, "a termios baud change reached the converter")
    s.write(b"fresh")
    check(s.read(5) == b"fresh", "tcflush dropped what the port held")
    s.stopbits = serial.STOPBITS_TWO
    status(st, "COM3", stop_bits="2")
    check(True, "two stop bits set with termios reached the converter")
    # A rate the converter cannot run: the port refuses it and the pty's termios are set back
    # to the rate the line runs at, so a program reading them back sees what is in effect.
    s.baudrate = 230400
    check(until(lambda: termios.tcgetattr(s.fd)[5] == termios.B19200), "230400 refused: the termios say 19200 again")
    status(st, "COM3", baud=19200)
    s.write(b"still 19200")
    check(s.read(11) == b"still 19200", "the line runs on at 19200")
    s.close()

    # A program that clears EXTPROC (minicom and screen do) no longer has its termios
    # changes signalled; they must still reach the driver, from it and from later programs.
    subprocess.run(["stty", "-F", link, "-extproc", "1200"], check=True)
    status(st, "COM3", baud=1200)
    subprocess.run(["stty", "-F", link, "57600"], check=True)
    status(st, "COM3", baud=57600)
    check(True, "stty settings reached the converter after EXTPROC was cleared")
    s = serial.Serial(link, 38400, timeout=15)
    status(st, "COM3", baud=38400)
    s.write(b"after extproc")
    check(s.read(13) == b"after extproc", "pyserial's settings and bytes went through after EXTPROC was cleared")

    # A burst of termios changes is merged: the newest reaches the converter at once, not
    # after one request per change.
    fd = s.fileno()
    attrs = termios.tcgetattr(fd)
    for i in range(5000):
        attrs[4] = attrs[5] = termios.B2400 if i % 2 else termios.B4800
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    attrs[4] = attrs[5] = termios.B19200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    status(st, "COM3", timeout=10, baud=19200)
    check(True, "the newest of 5000 termios changes reached the converter within 10 s")
    s.close()

    # The pty is a serial device: mode 0660, group dialout, so a program running as an
    # unprivileged user of that group opens and uses it.
    mode = os.stat(run.ports["COM3"]["pty"])
    check(mode.st_mode & 0o777 == 0o660, f"the pty has mode 0660 ({oct(mode.st_mode & 0o777)})")
    try:
        dialout = grp.getgrnam("dialout").gr_gid
    except KeyError:
        dialout = None
    if dialout is not None and os.geteuid() == 0:
        check(mode.st_gid == dialout, "the pty belongs to group dialout")
        child = subprocess.run(
            [sys.executable, "-c",
             "import serial, sys; s = serial.Serial(sys.argv[1], 115200, timeout=15); "
             "s.write(b'as nobody'); sys.exit(0 if s.read(9) == b'as nobody' else 1)",
             run.ports["COM3"]["pty"]],
            user="nobody", group="nogroup", extra_groups=["dialout"], capture_output=True, text=True)
        check(child.returncode == 0, f"a program of user nobody in group dialout used the pty ({child.stderr.strip()!r})")
    expect_clean_stop(run)
finally:
    run.kill()

# The far end of the cable as a host pty: what this script writes there arrives on COM3.
# The run keeps its registry in a file, which the next run finds again.
registry = os.path.join(tmp, "registry.json")
run = WqnRun(wqn, "--cable", "pty", "--link-dir", tmp, "--registry", registry)
try:
    far = os.open(run.ports["COM3"]["far"], os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(far)
    attrs[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(far, termios.TCSANOW, attrs)
    s = serial.Serial(os.path.join(tmp, "COM3"), 115200, timeout=15)
    s.write(b"to the far end")
    got = b""
    while len(got) < 14:
        got += os.read(far, 100)
    check(got == b"to the far end", "COM3 reached the program on the far-end pty")
    os.write(far, b"and back")
    check(s.read(8) == b"and back", "the far-end program reached COM3")
    s.close()
    os.close(far)
    expect_clean_stop(run)
finally:
    run.kill()

check(os.path.getsize(registry) > 0, "the registry was saved")
run = WqnRun(wqn, "--registry", registry, "--no-pty", "--rfc2217", "0")
try:
    check("COM3" in run.ports, "the next run with the same registry has COM3 again")
    expect_clean_stop(run)
finally:
    run.kill()
