"""Fixtures of the black-box tests, which run the real kelvane binary.

ctest runs them (test "blackbox") as root with KELVANE_BIN set to the binary
and the KELVANE_TEST_* variables naming the peers it started:

    syslog        the records the program sends to /dev/log (bound for the
                  test's duration in a /dev of the test session's own, see
                  harness.isolate_dev_log; needs root)
    debug_socket  a ZeroMQ PULL socket on 127.0.0.1 for `system.debug_port`
    run_kelvane   run_kelvane(config, args=()) starts the binary with
                  "-c <file>" (a dict is written to a file first) and gives a
                  handle to wait for, signal and read
    free_port     free_port() -> a TCP port on 127.0.0.1 that is free now
    peers         where the test peers listen (dict)

A test that cannot have what it needs fails; nothing is skipped silently.
"""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


_isolation_error = None


def pytest_configure(config):
    # Before any fixture starts a thread: a process with threads cannot
    # enter a mount namespace of its own.
    global _isolation_error
    try:
        harness.isolate_dev_log()
    except OSError as error:
        _isolation_error = error


def pytest_unconfigure(config):
    harness.release_dev_log()


@pytest.fixture
def syslog():
    if _isolation_error is not None:
        pytest.fail(str(_isolation_error), pytrace=False)
    collector = harness.SyslogCollector().open()
    try:
        yield collector
    finally:
        collector.close()


@pytest.fixture
def debug_socket():
    with harness.DebugSocket() as sock:
        yield sock


@pytest.fixture
def kelvane_bin():
    binary = os.environ.get("KELVANE_BIN")
    if not binary:
        pytest.fail("KELVANE_BIN is not set: run the black-box tests through ctest "
                    "(test 'blackbox') or set it to the kelvane binary", pytrace=False)
    if not os.access(binary, os.X_OK):
        pytest.fail(f"KELVANE_BIN={binary} is not an executable file", pytrace=False)
    return binary


@pytest.fixture
def run_kelvane(kelvane_bin, tmp_path):
    """run_kelvane(config, args=(), env=None, cwd=None) -> harness.KelvaneProcess.

    ``config`` is a dict (written as JSON into the test's tmp_path), a path,
    or None for no "-c". Every process still running at the end of the test is
    ended (SIGTERM, then SIGKILL)."""
    started = []

    def run(config=None, args=(), env=None, cwd=None, config_name="kelvane.json"):
        path = harness.write_config(config, tmp_path, config_name)
        process = harness.KelvaneProcess(kelvane_bin, path, args, env, cwd or tmp_path)
        started.append(process)
        return process

    yield run
    for process in started:
        process.kill()


@pytest.fixture
def free_port():
    return harness.free_port


@pytest.fixture
def peers():
    return harness.peer_settings()
