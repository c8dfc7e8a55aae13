"""scripts/run-local.sh and the demo publisher as an operator meets them: a
second run while one runs, a port of its own helpers that another program
holds, a signal sent to the script while the connector runs, and a publisher
that nobody listens to. The script runs from a copy of the scripts in a
directory of the test's own, with a stand-in for the release binary, so that
nothing of a real local run (its directory, its peers, its ports) is touched."""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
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


# Runs until SIGINT or SIGTERM, and writes its pid and then the signal's name
# into files beside it.
UNTIL_SIGNALLED = """#!/bin/bash
here=$(dirname "$0")
trap 'echo INT >>"$here/signals"; exit 0' INT
trap 'echo TERM >>"$here/signals"; exit 0' TERM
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


def test_a_signal_to_the_script_stops_the_connector_then_the_peers(local_repo):
    # SIGINT takes the same way through the script as SIGTERM.
    sig = signal.SIGTERM
    stand_in = local_repo / "build" / "release" / "src" / "kelvane"
    stand_in.write_text(UNTIL_SIGNALLED)
    running, signals = stand_in.parent / "running", stand_in.parent / "signals"
    local_dir = local_repo / "build" / "local-peers"
    peers = ("redis", "mariadb", "kafka")
    env = dict(os.environ, KELVANE_LOCAL_PORT_BASE=str(free_port_base()))
    # A file, not a pipe: the script's output never waits for a reader.
    with open(local_repo / "run-local.out", "w+") as output:
        script = subprocess.Popen(["bash", str(local_repo / "scripts" / "run-local.sh"), "--no-build"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

        def describe_run():
            output.seek(0)
            return f"exit status {script.poll()}\n---- output ----\n{output.read()}"

        try:
            deadline = time.monotonic() + 300
            while not (running.exists() and running.read_text().strip()):
                assert script.poll() is None, describe_run()
                assert time.monotonic() < deadline, "the connector did not start\n" + describe_run()
                time.sleep(0.2)
            started = {"connector": int(running.read_text())}
            started.update((peer, int((local_dir / peer / f"{peer}.pid").read_text())) for peer in peers)
            helpers = processes_mentioning(str(local_repo / "scripts" / "local"))
            assert len(helpers) == 2, f"site server and log collector: {helpers}\n" + describe_run()

            script.send_signal(sig)
            try:
                code = script.wait(120)
            except subprocess.TimeoutExpired:
                raise AssertionError("the script still runs 120 s after the signal\n" + describe_run()) from None
            text = describe_run()
            assert code == 128 + sig, text
            # The connector got the signal itself, ended, and was waited for
            # before the peers were stopped.
            assert signals.read_text() == sig.name[len("SIG"):] + "\n", text
            assert "kelvane exited with status 0" in text, text
            assert text.index("kelvane exited with status 0") < text.index("Stopping the local peers"), text
            still = {name: pid for name, pid in started.items() if alive(pid)}
            still.update(("helper", pid) for pid in helpers if alive(pid))
            assert not still, f"still running: {still}\n" + text
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
            for peer in peers:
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
