"""scripts/run-local.sh where its behaviour is cheap to see: a second run while
one runs, and a port of its own helpers that another program holds. The
script runs from a copy of the scripts in a directory of the test's own, with
a stand-in for the release binary, so that nothing of a real local run (its
directory, its peers, its ports) is touched."""
import fcntl
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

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
