"""QEMU process helpers shared by the boot-test drivers: a QEMU run whose
output is collected (with the time each piece arrived) by a reader thread,
its monitor socket, and the test system image's result line."""

import bisect
import os
import socket
import subprocess
import sys
import threading
import time

RESULT_PREFIX = "tavro-system-image "


class Qemu:
    """qemu-system-arm started with args in workdir; stdout and stderr are
    collected. With stdin=True, send() writes to its standard input (the
    serial console with -serial stdio)."""

    def __init__(self, args, workdir, stdin=False, env=None):
        self.monitor_path = os.path.join(workdir, "monitor")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            args + ["-monitor", f"unix:{self.monitor_path},server,nowait"],
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, QEMU_AUDIO_DRV="none", **(env or {})), cwd=workdir)
        self.output = bytearray()
        self.ends = []   # output length after each piece read
        self.times = []  # and when that piece arrived
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            with self.lock:
                self.output += chunk
                self.ends.append(len(self.output))
                self.times.append(time.monotonic())

    def text(self):
        with self.lock:
            return self.output.decode("latin-1")

    def arrival(self, index):
        """Seconds from the start until the output's byte at index arrived."""
        with self.lock:
            i = bisect.bisect_right(self.ends, index)
            if i >= len(self.times):
                return None
            return self.times[i] - self.started

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_for(self, done, deadline):
        while time.monotonic() < deadline:
            if done(self.text()):
                return True
            if self.proc.poll() is not None:
                self.reader.join(2)
                return done(self.text())
            time.sleep(0.05)
        return False

    def monitor(self, command):
        """Runs one monitor command; returns its reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.monitor_path)

            def until_prompt():
                reply = b""
                while not reply.rstrip().endswith(b"(qemu)"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                return reply

            until_prompt()
            s.sendall(command.encode() + b"\n")
            return until_prompt()

    def finish(self, seconds=10):
        """Gives QEMU up to seconds to end by itself (the test system image
        ends it), then stops it. Returns its exit status (None when it had
        to be killed) and its output."""
        self.wait_for(lambda t: False, time.monotonic() + seconds)
        status = self.proc.poll()
        self.stop()
        return status, self.text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.reader.join(2)


def parse_line(text, prefix, anywhere=False):
    """The key=value words of the first line that begins with prefix (with
    anywhere, that holds it: firmware consoles leave escape sequences)."""
    for line in text.splitlines():
        line = line.strip("\r")
        at = line.find(prefix)
        if at == 0 or (anywhere and at > 0):
            return dict(w.split("=", 1) for w in line[at + len(prefix):].split() if "=" in w)
    return None


def parse_result(text):
    return parse_line(text, RESULT_PREFIX)


class ScenarioError(Exception):
    pass


def run_each(chosen, run):
    """Runs run(scenario) for each scenario, printing PASS or FAIL with the
    time it took and run's summary or the failure. 1 when one failed, else 0."""
    failed = 0
    for s in chosen:
        started = time.monotonic()
        try:
            summary = run(s)
            print(f"PASS {s['name']} ({time.monotonic() - started:.1f} s): {summary}")
        except (ScenarioError, OSError, subprocess.SubprocessError) as e:
            failed += 1
            print(f"FAIL {s['name']} ({time.monotonic() - started:.1f} s): {e}")
    return 1 if failed else 0


def scenario_main(tool, args, load, make_runner, required=(), paths=()):
    """A driver's main() after its options: loads the scenarios (load()),
    prints their names with --list, else checks the options required and
    the names asked for (args.scenarios, all without names), makes the
    options named in paths absolute and runs the scenarios with
    make_runner()'s run. Exit status: 0 when every scenario passed,
    1 when one failed, 2 on bad usage."""
    try:
        scenarios = load()
    except (OSError, ScenarioError, ValueError) as e:
        print(f"{tool}: {e}", file=sys.stderr)
        return 2
    if args.list:
        for s in scenarios:
            print(s["name"])
        return 0
    missing = [o for o in required if not getattr(args, o.lstrip("-").replace("-", "_"))]
    if missing:
        print(f"{tool}: {' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} required",
              file=sys.stderr)
        return 2
    unknown = set(args.scenarios) - {s["name"] for s in scenarios}
    if unknown:
        print(f"{tool}: unknown scenario {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    for option in paths:
        setattr(args, option, os.path.abspath(getattr(args, option)))
    try:
        runner = make_runner()
    except (OSError, KeyError, ScenarioError, ValueError) as e:
        print(f"{tool}: {e}", file=sys.stderr)
        return 2
    return run_each([s for s in scenarios if not args.scenarios or s["name"] in args.scenarios], runner.run)
