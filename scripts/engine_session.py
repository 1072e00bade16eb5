"""Drives quenvar-synth-driver over its JSON lines: a private PulseAudio server, the driver on it,
a workload player that sends each command a little ahead with delaySec, and statistics."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOOK_AHEAD = 0.4


def load_workload(name):
    with open(os.path.join(ROOT, "bench", "workloads", name + ".jsonl")) as f:
        return [json.loads(line) for line in f if line.strip()]


class PulseServer:
    """A private server with null sinks a (Speakers_A, 48 kHz) and b (Headphones_B, 44.1 kHz)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qs-pulse-")
        self.env = dict(os.environ)
        rt = os.path.join(self.dir, "pulse")
        self.env.update(XDG_RUNTIME_DIR=self.dir, PULSE_RUNTIME_PATH=rt,
                        PULSE_STATE_PATH=os.path.join(self.dir, "pulse-state"),
                        PULSE_SERVER="unix:" + os.path.join(rt, "native"))
        os.makedirs(rt, mode=0o700)
        os.makedirs(self.env["PULSE_STATE_PATH"], mode=0o700)
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=file:" + os.path.join(self.dir, "pa.log"),
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + os.path.join(rt, "native"),
             "-L", "module-null-sink sink_name=a rate=48000 channels=2 sink_properties=device.description=Speakers_A",
             "-L", "module-null-sink sink_name=b rate=44100 channels=2 sink_properties=device.description=Headphones_B"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if self.pactl("info") is not None:
                self.pactl("set-default-sink", "a")
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("the private PulseAudio server did not come up")

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", self.dir])


class Driver:
    """quenvar-synth-driver with answers read on a thread; every request must be answered."""

    def __init__(self, binary, env, args=()):
        self.log = tempfile.NamedTemporaryFile(prefix="qs-driver-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([binary, *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.sent = 0
        self.answers = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.answers.append(json.loads(line))

    def send(self, cmd, args=None):
        req = {"cmd": cmd}
        if args is not None:
            req["args"] = args
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        self.sent += 1
        return self.sent - 1

    def answer(self, index, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.answers) > index:
                    return self.answers[index]
            time.sleep(0.002)
        return None

    def call(self, cmd, args=None, timeout=10.0):
        return self.answer(self.send(cmd, args), timeout)

    def stats(self):
        a = self.call("native_engine_stats")
        return a["ok"] if a and "ok" in a else None

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stderr_text(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def finish(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=5)


def play_loop(driver, events, seconds, on_tick=None):
    """Plays the workload again and again for `seconds` of wall time, in real time."""
    start = time.monotonic()
    loop_len = events[-1]["at"] + 1.0
    loop = 0
    next_tick = start + 1.0
    while time.monotonic() - start < seconds:
        base = start + loop * loop_len
        for e in events:
            at = base + e["at"]
            while time.monotonic() < at - LOOK_AHEAD:
                if on_tick and time.monotonic() >= next_tick:
                    on_tick(time.monotonic() - start)
                    next_tick += 1.0
                time.sleep(0.005)
            if time.monotonic() - start >= seconds:
                return
            args = dict(e["args"])
            if "config" not in e["cmd"] and e["cmd"] != "native_master_input_gain":
                args["delaySec"] = max(0.0, at - time.monotonic())
            driver.send(e["cmd"], args)
        loop += 1


def driver_binary():
    return os.environ.get("QS_DRIVER", os.path.join(ROOT, "build", "src", "quenvar-synth-driver"))


def build():
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "--tests"], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build"), "-G", "Ninja"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "quenvar-synth-driver"],
                   check=True)


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)
