"""Helpers for the end-to-end tests: start `wqn run`, read its port lines, stop it."""
import json
import os
import re
import signal
import subprocess
import sys
import time


class WqnRun:
    """A `wqn run` process; `ports` maps COM names to their fields from the startup lines."""

    def __init__(self, wqn, *args, timeout=20):
        self.proc = subprocess.Popen([wqn, "run", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.ports = {}
        self.control = None
        deadline = time.time() + timeout
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("wqn run ended before ready: " + self.proc.stderr.read())
            line = line.strip()
            if line == "ready":
                break
            if line.startswith("control "):
                self.control = line.split(" ", 1)[1]
                continue
            fields = line.split()
            port = {"name": fields[0]}
            m = re.search(r" pty (\S+)", line)
            if m:
                port["pty"] = m.group(1)
            m = re.search(r" link (\S+)", line)
            if m:
                port["link"] = m.group(1)
            m = re.search(r"rfc2217 127\.0\.0\.1:(\d+)", line)
            if m:
                port["tcp"] = int(m.group(1))
            m = re.search(r"far-end (\S+)", line)
            if m:
                port["far"] = m.group(1)
            self.ports[fields[0]] = port
            if time.time() > deadline:
                raise SystemExit("wqn run: no ready line")

    def ctl(self, *args, timeout=30):
        """Runs `wqn ctl --control SOCKET ARGS`; returns (exit code, stdout, stderr)."""
        r = subprocess.run([self.proc.args[0], "ctl", "--control", self.control, *args],
                           capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def stop(self, timeout=20):
        """SIGTERM, then the exit code and the rest of stdout."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise SystemExit("wqn run did not end on SIGTERM")
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def until(cond, timeout=15):
    """Polls cond() until it holds or timeout seconds pass; returns whether it held. What a
    running machine does reaches the script after a delay that grows with the host's load."""
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def status(path, name, timeout=15, **want):
    """Waits until the status file shows `want` for port `name`; returns the entry."""
    deadline = time.time() + timeout
    entry = None
    while time.time() < deadline:
        try:
            with open(path) as f:
                entry = json.load(f).get(name)
        except (OSError, ValueError):
            entry = None
        if entry and all(entry.get(k) == v for k, v in want.items()):
            return entry
        time.sleep(0.05)
    raise AssertionError(f"{name}: wanted {want}, status is {entry}")


def check(cond, what):
    if not cond:
        print("FAILED:", what, file=sys.stderr)
        raise SystemExit(1)
    print("ok:", what)


def expect_clean_stop(run):
    rc, out, err = run.stop()
    check(rc == 0 and "no leaks" in out, f"clean shutdown on SIGTERM with no leaks (rc {rc}, {out.strip()!r} {err.strip()!r})")


def tshark(capture, *args):
    """`tshark -n -r CAPTURE ARGS...` as a completed process (text). tshark wants a writable
    profile directory: HOME is the capture's directory."""
    env = dict(os.environ, HOME=os.path.dirname(os.path.abspath(capture)))
    return subprocess.run(["tshark", "-n", "-r", capture, *args], capture_output=True, text=True, env=env, timeout=60)
