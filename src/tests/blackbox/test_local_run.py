"""scripts/run-local.sh and the demo publisher as an operator meets them: a
second run while one runs, a port of its own helpers that another program
holds, the ends of a run while the connector runs (a signal sent to the
script, Ctrl-C in a terminal with the output piped into tee, a hang-up of the
terminal), and a publisher that nobody listens to. The script runs from a
copy of the scripts in a directory of the test's own, with a stand-in for the
release binary, so that nothing of a real local run (its directory, its
peers, its ports) is touched."""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest
import zmq

REPO = Path(__file__).resolve().parents[3]


@pytest.fixture
def local_repo(tmp_path):
    """A repository holding the real scripts and a stand-in binary."""
    repo = tmp_path / "repo"
    shutil.copytree(REPO / "scripts", repo / "scripts", ignore=shutil.ignore_patterns("__pycache__"))
    binary = repo / "build" / "release" / "src" / "kelvane"
    binary.parent.mkdir(parents=True)
    binary.write_text("#!/bin/sh\nexit 0\n")
    binary.chmod(0o755)
    (repo / "build" / "local-peers").mkdir()
    return repo


def run_local(repo, port_base, timeout=120):
    env = dict(os.environ, KELVANE_LOCAL_PORT_BASE=str(port_base))
    return subprocess.run(["bash", str(repo / "scripts" / "run-local.sh"), "--no-build"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def describe(result):
    return f"exit status {result.returncode}\n---- stdout ----\n{result.stdout}---- stderr ----\n{result.stderr}"


def test_a_second_run_refuses_and_leaves_the_first_alone(local_repo):
    local_dir = local_repo / "build" / "local-peers"
    with open(local_dir / "run-local.lock", "a+") as lock:
        # The first run holds the lock and has written its pid into it.
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        lock.truncate(0)
        lock.write("4242\n")
        lock.flush()
        result = run_local(local_repo, 30000)
        assert result.returncode == 1, describe(result)
        assert f"another run-local.sh (pid 4242) is using {local_dir}" in result.stderr, describe(result)
        # Nothing started, nothing stopped: not even the peers' clean-up ran
        # (it would have made their directories), and the lock is as it was.
        assert sorted(os.listdir(local_dir)) == ["run-local.lock"], describe(result)
        assert (local_dir / "run-local.lock").read_text() == "4242\n"


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def listening_socket(free_offsets=()):
    """A listener on a port whose neighbours below it (the local run's other
    ports) are above 1024, and whose neighbours at the given offsets are free:
    a busy machine holds many ports next to the one the system hands out."""
    for _ in range(50):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        if port > 2000 and all(port_is_free(port + offset) for offset in free_offsets):
            sock.listen()
            return sock
        sock.close()
    raise AssertionError(f"no port above 2000 with free neighbours at {list(free_offsets)}")


@pytest.mark.parametrize("offset, helper", [(5, "site server"), (7, "log collector")])
def test_a_taken_port_of_a_helper_ends_the_run(local_repo, offset, helper):
    # The site server (port base + 5) starts before the log collector and
    # needs its own port free.
    stranger = listening_socket(() if offset == 5 else (5 - offset,))
    try:
        port = stranger.getsockname()[1]
        base = port - offset
        assert offset == 5 or port_is_free(base + 5), "the site server's port is taken: run again"
        result = run_local(local_repo, base)
        assert result.returncode == 1, describe(result)
        assert f"the {helper} could not start on 127.0.0.1:{port}" in result.stderr, describe(result)
        assert f"port {port} on 127.0.0.1 is already in use by another program" in result.stderr, describe(result)
        # Nothing announces the stranger as the helper, and no peer was started.
        assert f"{helper} on " not in result.stdout, describe(result)
        assert "Starting the local peers" not in result.stdout, describe(result)
        # The stranger still listens.
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    finally:
        stranger.close()


# Runs until SIGINT or SIGTERM and writes its pid into a file beside it. On
# the signal it writes the signal's name into another, and a moment later
# whether the site server still answers: the script stops the helpers only
# once the connector has ended.
UNTIL_SIGNALLED = """#!/bin/bash
here=$(dirname "$0")
stop() {
  echo "$1" >>"$here/signals"
  sleep 0.3
  if (exec 3<>"/dev/tcp/127.0.0.1/$((KELVANE_LOCAL_PORT_BASE + 5))") 2>/dev/null; then
    echo "site server up" >>"$here/signals"
  fi
  exit 0
}
trap 'stop INT' INT
trap 'stop TERM' TERM
echo $$ >"$here/running"
while :; do sleep 0.1; done
"""


def free_port_base(count=8):
    """A port on 127.0.0.1 that is free now, and the ``count`` - 1 after it."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            base = probe.getsockname()[1]
        if base + count <= 65535 and all(port_is_free(base + offset) for offset in range(count)):
            return base
    raise AssertionError(f"no {count} free ports in a row on 127.0.0.1")


def alive(pid):
    """Whether the process runs (a zombie that awaits reaping does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def processes_mentioning(text):
    """The pids of the running processes whose command line holds ``text``."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if text.encode() in cmdline.read() and alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            pass
    return found


class Terminal:
    """A pseudo-terminal whose output is kept for the failure messages."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        self.output = b""

    def drain(self):
        if self.master is None:
            return
        try:
            while chunk := os.read(self.master, 65536):
                self.output += chunk
        except (BlockingIOError, OSError):
            pass  # nothing to read now, or (EIO) nobody holds the terminal any more

    def type_interrupt(self, twice=False):
        """Ctrl-C: the terminal sends SIGINT to its foreground process group."""
        interrupt = termios.tcgetattr(self.master)[6][termios.VINTR]
        os.write(self.master, interrupt)
        if twice:
            time.sleep(0.1)
            os.write(self.master, interrupt)

    def hang_up(self):
        """The terminal window closes: its session leader gets SIGHUP."""
        self.drain()
        os.close(self.master)
        self.master = None

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


class LocalRun:
    """run-local.sh with the stand-in connector against real peers, started
    as an operator would: from a shell (output into a file), or in a
    terminal as `run-local.sh | tee <file>`, or in a terminal alone. In a
    terminal, the script leads the session and the terminal is its
    controlling one."""

    def __init__(self, repo, env, start):
        self.repo, self.terminal, self.tee = repo, None, None
        self.stand_in = repo / "build" / "release" / "src" / "kelvane"
        for name in ("running", "signals"):
            (self.stand_in.parent / name).unlink(missing_ok=True)
        script = str(repo / "scripts" / "run-local.sh")
        self.output = open(repo / "run-local.out", "w+")
        if start == "shell":
            # A file, not a pipe: the script's output never waits for a reader.
            self.process = subprocess.Popen(["bash", script, "--no-build"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=self.output, stderr=subprocess.STDOUT)
            return
        self.terminal = Terminal()
        argv = ["bash", script, "--no-build"]
        if start == "terminal, | tee":
            # tee in the script's process group, as a shell without job
            # control runs a pipeline: Ctrl-C reaches both.
            self.tee = repo / "tee.out"
            argv = ["bash", "-c", 'exec bash "$0" --no-build > >(exec tee "$1")', script, str(self.tee)]
        slave = self.terminal.slave
        self.process = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True,
                                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.terminal.slave = None

    def describe(self):
        self.output.seek(0)
        text = f"exit status {self.process.poll()}\n---- output ----\n{self.output.read()}"
        if self.tee is not None and self.tee.exists():
            text += f"---- tee's file ----\n{self.tee.read_text()}"
        if self.terminal is not None:
            self.terminal.drain()
            text += f"---- terminal ----\n{self.terminal.output.decode(errors='replace')}"
        return text

    def wait_for_the_connector(self, timeout=300):
        running = self.stand_in.parent / "running"
        deadline = time.monotonic() + timeout
        while not (running.exists() and running.read_text().strip()):
            assert self.process.poll() is None, self.describe()
            assert time.monotonic() < deadline, "the connector did not start\n" + self.describe()
            if self.terminal is not None:
                self.terminal.drain()
            time.sleep(0.2)
        return int(running.read_text())

    def wait(self, timeout=120):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            assert time.monotonic() < deadline, f"the script still runs {timeout} s after the end\n" + self.describe()
            if self.terminal is not None:
                self.terminal.drain()
            time.sleep(0.1)
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.terminal is not None:
            self.terminal.close()
        self.output.close()


# How a run ends: how it starts, what ends it, the script's exit status and
# the signal that the connector gets from the script.
ENDINGS = {
    "kill -TERM": ("shell", lambda run: run.process.send_signal(signal.SIGTERM), 143, "TERM"),
    # Ctrl-C also ends tee: the script's output is gone. A second Ctrl-C
    # comes while the connector stops.
    "Ctrl-C twice, | tee": ("terminal, | tee", lambda run: run.terminal.type_interrupt(twice=True), 130, "INT"),
    # A hang-up is taken as Ctrl-C; the script's output is gone.
    "hang-up": ("terminal", lambda run: run.terminal.hang_up(), 129, "INT"),
}


PEERS = ("redis", "mariadb", "kafka")


def run_and_end(repo, env, ending):
    """Runs the script until the connector runs, ends the run, and checks
    that the connector got the signal and ended while the helpers still ran,
    and that nothing the run started is left."""
    start, end, expected_status, expected_signal = ENDINGS[ending]
    local_dir = repo / "build" / "local-peers"
    run = LocalRun(repo, env, start)
    try:
        started = {"connector": run.wait_for_the_connector()}
        started.update((peer, int((local_dir / peer / f"{peer}.pid").read_text())) for peer in PEERS)
        helpers = processes_mentioning(str(repo / "scripts" / "local"))
        assert len(helpers) == 2, f"site server and log collector: {helpers}\n" + run.describe()

        end(run)
        status = run.wait()
        text = run.describe()
        still = [(name, pid) for name, pid in started.items() if alive(pid)]
        still += [("helper", pid) for pid in helpers if alive(pid)]
        still += [("of the run", pid) for pid in processes_mentioning(str(repo)) if pid not in {p for _, p in still}]
        assert not still, f"still running: {still}\n" + text
        assert status == expected_status, text
        # The connector got the signal once, from the script, and ended
        # before the helpers and the peers were stopped.
        signals = run.stand_in.parent / "signals"
        assert signals.exists() and signals.read_text() == f"{expected_signal}\nsite server up\n", text
        if start == "shell":
            assert "kelvane exited with status 0" in text, text
            assert text.index("kelvane exited with status 0") < text.index("Stopping the local peers"), text
    finally:
        run.close()


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_signal_to_the_script_stops_the_connector_then_the_peers(local_repo, ending):
    (local_repo / "build" / "release" / "src" / "kelvane").write_text(UNTIL_SIGNALLED)
    env = dict(os.environ, KELVANE_LOCAL_PORT_BASE=str(free_port_base()))
    try:
        run_and_end(local_repo, env, ending)
        if ending != "kill -TERM":
            # Nothing left holds a port or the lock: the next run starts on
            # the same ports.
            run_and_end(local_repo, env, "kill -TERM")
    finally:
        local_dir = local_repo / "build" / "local-peers"
        for peer in PEERS:
            subprocess.run(["bash", str(local_repo / "scripts" / "peers" / "peer.sh"), "stop", peer,
                            str(local_dir / peer)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for pid in processes_mentioning(str(local_repo)):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("listening", [False, True], ids=["nobody listens", "a subscriber listens"])
def test_the_demo_publisher_sends_only_to_a_subscriber(listening):
    endpoint = f"tcp://127.0.0.1:{free_port_base(1)}"
    context = zmq.Context()
    subscriber = context.socket(zmq.SUB)
    try:
        if listening:
            subscriber.connect(endpoint)
            subscriber.setsockopt(zmq.SUBSCRIBE, b"")
        result = subprocess.run([sys.executable, str(REPO / "scripts" / "local" / "publish-demo.py"), "--endpoint",
                                 endpoint, "--wait", "1", "--count", "1"], capture_output=True, text=True, timeout=60)
        received = []
        while subscriber.poll(500 if listening else 0):
            received.append(subscriber.recv().decode())
    finally:
        subscriber.close(0)
        context.term()
    if listening:
        # One round: the "notify" message, a position of each of the three
        # demo tags and an event, each received as it was printed.
        assert result.returncode == 0, describe(result)
        assert [frame.split(" ", 1)[0] for frame in received] == ["#notify", "$pos", "$pos", "$pos", "#event"], \
            received
        assert received == result.stdout.splitlines(), describe(result)
    else:
        assert result.returncode == 1, describe(result)
        assert f"no subscriber connected to {endpoint} within 1 s" in result.stderr, describe(result)
        assert result.stdout == "", describe(result)
