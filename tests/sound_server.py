#!/usr/bin/env python3
"""The audio library heard through a real sound server, as a user on a desktop hears it.

    sound_server.py VMDEMO PLAYER

Starts a private pulseaudio (its own runtime folder, socket and null sink at 8 kHz mono)
under $TMPDIR, records the null sink's monitor, and plays into it through both emulations
of the device users run: padsp's library (libpulsedsp, preloaded directly: Debian's padsp
script preloads nothing, its LD_PRELOAD holds a literal "$LIB") and aoss's library (libaoss,
over ALSA's pulse plugin, preloaded directly: the aoss script preloads nothing where
/proc/asound is missing, as in a container). Each plays the demo's one-second 1 kHz tone
(vmdemo, as a user runs it) and a paced two-second chirp (PLAYER); the recording must hold
what was played, whole: the frequency, the level, SINAD >= 40 dB, no dropout, the whole
duration. Then, under padsp, a write made while another thread closes or opens the device
with the server stopped (SIGSTOP) must return while that call still waits.

Status 0 when every case held; the folder is removed at the end.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
except ImportError:  # a Python of its own on PATH: numpy is Debian's (python3-numpy)
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

RATE = 8000
SINK = "vn_null"
LIBPULSEDSP = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so"
LIBAOSS = "/usr/lib/x86_64-linux-gnu/libaoss.so.0"


def fail(message):
    print(f"sound_server.py: {message}", flush=True)
    sys.exit(1)


def skip_or_fail(message):
    """A machine without the packages: a named skip, a failure under CI=true."""
    print(f"sound_server.py: skipped: {message}", flush=True)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


class Server:
    """A private pulseaudio with one null sink, in `folder`; root or not, no session bus."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "native")
        home = os.path.join(folder, "home")
        runtime = os.path.join(folder, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        PULSE_RUNTIME_PATH=runtime, PULSE_STATE_PATH=os.path.join(folder, "state"),
                        PULSE_SERVER="unix:" + self.socket, PULSE_SINK=SINK,
                        DBUS_SESSION_BUS_ADDRESS="disabled:", DBUS_SYSTEM_BUS_ADDRESS="disabled:")
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr", "--log-level=warning",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", f"module-null-sink sink_name={SINK} rate={RATE} channels=1 format=s16le norewinds=1",
             "--load=module-always-sink"],
            env=self.env, stdout=self.log, stderr=self.log, cwd=folder)
        for _ in range(300):  # 30 s, for a loaded machine
            if self.process.poll() is not None:
                break
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.1)
        self.stop()
        with open(os.path.join(folder, "pulseaudio.log")) as f:
            fail("pulseaudio did not start:\n" + f.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def record(server, play):
    """The monitor's samples (float, full scale 1) while play() runs, with half a second of
    the recording before and after it: the recorder is seen to record before the sound starts
    and to have recorded past its end before it stops."""
    path = os.path.join(server.folder, "monitor.raw")
    half_second = RATE  # bytes of 16-bit samples

    def grown_by(size, extra):
        for _ in range(600):  # 60 s at most, for a loaded machine
            if os.path.getsize(path) >= size + extra:
                return True
            time.sleep(0.1)
        return False

    with open(path, "wb") as out:
        rec = subprocess.Popen(["parec", f"--device={SINK}.monitor", "--raw", "--format=s16le",
                                f"--rate={RATE}", "--channels=1", "--latency-msec=20"],
                               env=server.env, stdout=out)
        try:
            if not grown_by(0, half_second):
                fail("parec recorded nothing")
            result = play()
            if not grown_by(os.path.getsize(path), half_second):
                fail("parec stopped recording")
        finally:
            rec.terminate()
            rec.wait(30)
    return np.fromfile(path, dtype="<i2").astype(np.float64) / 32768.0, result


def mu_law_decode(data):
    """G.711 mu-law bytes as linear samples (full scale 1)."""
    u = ~np.asarray(data, dtype=np.uint8)
    sign = np.where(u & 0x80, -1.0, 1.0)
    exponent = (u >> 4) & 0x07
    mantissa = u & 0x0F
    magnitude = ((mantissa.astype(np.int32) << 3) + 0x84) << exponent
    return sign * (magnitude - 0x84) / 32768.0


def mu_law_encode(x):
    """Linear samples (full scale 1) as G.711 mu-law bytes."""
    s = np.clip(np.round(x * 32768.0), -32635, 32635).astype(np.int32)
    sign = np.where(s < 0, 0x80, 0)
    m = np.abs(s) + 0x84
    exponent = np.floor(np.log2(m)).astype(np.int32) - 7
    exponent = np.clip(exponent, 0, 7)
    mantissa = (m >> (exponent + 3)) & 0x0F
    return (~(sign | (exponent << 4) | mantissa)).astype(np.uint8)


def demo_tone():
    """The demo's second of 1 kHz: sin(k * 45 degrees) at a quarter of full scale."""
    period = [0, 5793, 8192, 5793, 0, -5793, -8192, -5793]
    return mu_law_encode(np.array([period[i % 8] for i in range(RATE)]) / 32768.0)


def chirp(seconds=2.0, f0=200.0, f1=3000.0, amplitude=0.25):
    t = np.arange(int(seconds * RATE)) / RATE
    phase = 2 * np.pi * (f0 * t + (f1 - f0) / (2 * seconds) * t * t)
    return mu_law_encode(amplitude * np.sin(phase))


def analyse(name, recorded, played, frequency=None):
    """What a listener hears, against the samples played; the problems found."""
    expected = mu_law_decode(played)
    n = len(expected)
    if len(recorded) < n:
        return [f"{name}: the recording is shorter than the sound"]
    # Where the sound starts: the lag of the best match.
    corr = np.correlate(recorded, expected[: RATE // 4], mode="valid")
    lag = int(np.argmax(np.abs(corr)))
    heard = recorded[lag: lag + n]
    if len(heard) < n:
        return [f"{name}: the sound was cut short ({len(heard) / RATE:.3f} s of {n / RATE:.3f} s)"]
    gain = float(np.dot(heard, expected) / np.dot(expected, expected))
    error = heard - gain * expected
    noise = np.sum(error ** 2)
    sinad = 10 * np.log10(np.sum((gain * expected) ** 2) / noise) if noise > 0 else np.inf
    level = 20 * np.log10(abs(gain)) if gain != 0 else -200.0
    problems = []
    # A dropout: a 5 ms window whose error is as loud as the sound there.
    w = RATE // 200
    windows = n // w
    e = np.sqrt(np.mean(error[: windows * w].reshape(windows, w) ** 2, axis=1))
    s = np.sqrt(np.mean((gain * expected[: windows * w]).reshape(windows, w) ** 2, axis=1))
    dropouts = int(np.sum(e > 0.3 * np.maximum(s, 1e-6)))
    # The whole duration: sound until the end, and silence after it.
    active = np.abs(recorded) > 0.02
    first, last = np.argmax(active), len(active) - 1 - np.argmax(active[::-1])
    duration = (last - first + 1) / RATE
    quality = "no error at all" if noise == 0 else f"{sinad:.1f} dB"
    report = (f"{name}: {duration:.3f} s heard of {n / RATE:.3f} s, level {level:+.2f} dB, "
              f"SINAD {quality}, {dropouts} dropouts of 5 ms")
    if frequency is not None:
        spectrum = np.abs(np.fft.rfft(heard * np.hanning(n)))
        peak = float(np.argmax(spectrum)) * RATE / n
        report += f", strongest {peak:.1f} Hz"
        if abs(peak - frequency) > 2:
            problems.append(f"{name}: the strongest component is {peak:.1f} Hz, not {frequency} Hz")
    print(report, flush=True)
    if abs(level) > 1.0:
        problems.append(f"{name}: the level is {level:+.2f} dB")
    if sinad < 40:
        problems.append(f"{name}: SINAD {sinad:.1f} dB < 40 dB")
    if dropouts:
        problems.append(f"{name}: {dropouts} dropouts")
    if abs(duration - n / RATE) > 0.03:
        problems.append(f"{name}: {duration:.3f} s heard, not {n / RATE:.3f} s")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vmdemo, player = sys.argv[1:]
    for tool in ("pulseaudio", "parec", "pactl"):
        if shutil.which(tool) is None:
            skip_or_fail(f"no {tool}: install the packages of tools/packages (tests:)")
    for lib in (LIBPULSEDSP, LIBAOSS):
        if not os.path.exists(lib):
            skip_or_fail(f"no {lib}: install the packages of tools/packages (tests:)")
    folder = tempfile.mkdtemp(prefix="sound-server-", dir=os.environ.get("TMPDIR") or "/tmp")
    problems = []
    server = None
    try:
        server = Server(folder)
        tone_file = os.path.join(folder, "chirp.ul")
        chirp().tofile(tone_file)
        for wrapper, lib in (("padsp", LIBPULSEDSP), ("aoss", LIBAOSS)):
            env = dict(server.env, LD_PRELOAD=lib)

            def demo():
                return subprocess.run([vmdemo], env=env, capture_output=True, text=True,
                                      timeout=300)

            recorded, run = record(server, demo)
            audio = run.stdout[run.stdout.find("== 4. audio"):run.stdout.find("== 5.")]
            print(f"{wrapper}, the demo:\n{audio.rstrip()}", flush=True)
            if "the device took 8000 of the 8000 bytes" not in audio:
                problems.append(f"{wrapper}: the demo's device did not take the whole second")
            problems += analyse(f"{wrapper}, the demo's tone", recorded, demo_tone(), 1000)

            def play():
                return subprocess.run([player, "play", tone_file], env=env, capture_output=True,
                                      text=True, timeout=300)

            recorded, run = record(server, play)
            print(f"{wrapper}, the chirp: {run.stdout.strip()}", flush=True)
            if run.returncode != 0:
                problems.append(f"{wrapper}: the chirp's player: {run.stdout.strip()}")
            problems += analyse(f"{wrapper}, the paced chirp", recorded, np.fromfile(tone_file,
                                                                                     np.uint8))
        env = dict(server.env, LD_PRELOAD=LIBPULSEDSP)
        run = subprocess.run([player, "stalls", str(server.process.pid)], env=env,
                             capture_output=True, text=True, timeout=300)
        print(f"padsp, the server stopped:\n{run.stdout.rstrip()}", flush=True)
        if run.returncode != 0:
            problems.append("padsp: a write waited for another thread's close or open")
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(f"FAILED: {p}", flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
