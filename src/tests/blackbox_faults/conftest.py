"""Fixtures of the fault tests, which run the real kelvane binary against
Redis, MariaDB and a Kafka broker of their own (ctest test "blackbox_faults",
label "faults"; KELVANE_BIN names the binary).

    peers   the suite's private peers (started once, stopped at the end);
            a test that freezes or stops one puts it back itself, and the
            scene's teardown thaws and restarts whatever is left broken
    scene   one test's world: site server, bus, debug socket, a database
            and topics of its own, Redis, and the connector's runs
"""
import os
import signal
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))

import faults  # noqa: E402
import harness  # noqa: E402

_summary = []


def pytest_terminal_summary(terminalreporter):
    if _summary:
        terminalreporter.section("rows written and records delivered")
        for line in _summary:
            terminalreporter.write_line(line)


@pytest.fixture(scope="session")
def peers():
    private = faults.PrivatePeers(harness.free_port)
    errors = []

    def start(peer):
        try:
            private.start(peer)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=start, args=(peer,)) for peer in ("redis", "mariadb", "kafka")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    try:
        if errors:
            pytest.fail(str(errors[0]), pytrace=False)
        yield private
    finally:
        private.close()


@pytest.fixture
def kelvane_bin():
    binary = os.environ.get("KELVANE_BIN")
    if not binary or not os.access(binary, os.X_OK):
        pytest.fail("KELVANE_BIN does not name the kelvane binary: run the fault tests through ctest "
                    "(test 'blackbox_faults')", pytrace=False)
    return binary


class Scene:
    def __init__(self, request, peers, kelvane_bin, tmp_path):
        self.name = request.node.name
        self.peers = peers
        self.tmp_path = tmp_path
        self._binary = kelvane_bin
        self.site = harness.SiteServer(faults.TRACKABLES, faults.SUBLOCATIONS)
        self.bus = faults.Bus()
        self.debug = faults.QuietDebugSocket().open()
        self.database = faults.Database(peers)
        self.redis = faults.redis_client(peers)
        self.topics = []
        self.processes = []
        self._began = time.monotonic()

    def note(self, text):
        """A line of the test's progress, with the seconds since it began."""
        print(f"[{time.monotonic() - self._began:7.1f} s] {text}", flush=True)

    def topic(self, kind, key, partitions=1):
        topic = faults.Topic(self.peers.bootstrap, f"faults-{kind}-{uuid.uuid4().hex[:12]}", key, partitions)
        self.topics.append(topic)
        return topic

    def config(self, positions=None, events=None, max_storage_size=50000):
        return {
            "system": {"pidfile": str(self.tmp_path / "kelvane.pid"), "debug_port": self.debug.endpoint,
                       "local_debug": False, "max_storage_size": max_storage_size},
            "data_types": {"positions": {"enable": positions is not None,
                                         "kafka_topic": positions.name if positions else "unused"},
                           "events": {"enable": events is not None,
                                      "kafka_topic": events.name if events else "unused"}},
            "zmq_message_bus": {"output_port": self.bus.endpoint},
            "server": {"url": self.site.url, "timeout": 5},
            "db": {"host": "127.0.0.1", "user": faults.DB_USER, "password": faults.DB_PASSWORD,
                   "database": self.database.name, "port": self.peers.mariadb_port},
            "monitoring": {"active": False, "period_s": 60},
            "redis": {"host": "127.0.0.1", "port": self.peers.redis_port, "password": ""},
            "kafka_broker": {"bootstrap.servers": self.peers.bootstrap},
        }

    def run(self, config):
        """Starts the connector; every run is ended at the end of the test."""
        path = harness.write_config(config, self.tmp_path, "kelvane.json")
        process = harness.KelvaneProcess(self._binary, path, (), None, self.tmp_path)
        self.processes.append(process)
        return process

    def checkpoint(self, topic):
        return self.redis.get(f"kafka:{topic.name}")

    def set_checkpoint(self, topic, moment):
        self.redis.set(f"kafka:{topic.name}", faults.iso(moment))

    def stop(self, process, timeout=30.0):
        """SIGTERM; the connector must end with status 0."""
        assert process.running(), "kelvane ended by itself\n" + process.describe()
        code = process.stop(signal.SIGTERM, timeout)
        assert code == 0, process.describe()

    def account(self, topic, written, timeout, exclude=()):
        """Every value written reaches the topic at least once: waits for them,
        reads the topic to its end, reports the counts and gives the number of
        duplicates."""
        self.note(f"waiting for {len(written)} rows on {topic.name}")
        missing = topic.wait_for_all(written, timeout)
        if not missing:
            topic.settle()
        written_set = set(written)
        duplicates = sum(topic.counts[value] - 1 for value in written_set if topic.counts[value] > 1)
        line = (f"{self.name}: {topic.name}: {len(written)} rows written, {len(written) - len(missing)} delivered, "
                f"{len(missing)} missing, {duplicates} duplicate records, {topic.total} records in all")
        _summary.append(line)
        self.note(line)
        assert not missing, (f"{len(missing)} of {len(written)} rows never reached {topic.name}; "
                             f"first missing: {missing[:20]}")
        return duplicates

    def close(self):
        for process in self.processes:
            process.kill()
        # What a failed test left frozen or stopped is put back for the next one.
        for peer in self.peers.started:
            try:
                self.peers.thaw(peer)
            except (OSError, ValueError):
                pass
            self.peers.start(peer, keep_database=True)
        for topic in self.topics:
            topic.close()
        self.redis.close()
        self.database.drop()
        self.debug.close()
        self.bus.close()
        self.site.close()


def _without_repeats(messages):
    """The lines with a run of equal texts (after the date and time) shown once."""
    shown, previous, repeats = [], None, 0
    for message in messages:
        text = message.split(" ", 3)[-1]
        if text == previous:
            repeats += 1
            continue
        if repeats:
            shown.append(f"    (the line above {repeats} more times)")
        shown.append(message)
        previous, repeats = text, 0
    if repeats:
        shown.append(f"    (the line above {repeats} more times)")
    return shown


@pytest.fixture
def scene(request, peers, kelvane_bin, tmp_path):
    world = Scene(request, peers, kelvane_bin, tmp_path)
    try:
        yield world
    finally:
        messages = world.debug.messages
        # Kept in the build tree, where pytest's pruning of old temporary
        # directories does not reach.
        logs = Path(os.environ["KELVANE_BINARY_DIR"]) / "faults-logs" if os.environ.get("KELVANE_BINARY_DIR") \
            else tmp_path
        logs.mkdir(parents=True, exist_ok=True)
        log = logs / f"{request.node.name}.debug.log"
        log.write_text("".join(line + "\n" for line in messages))
        print(f"---- debug socket: latest lines; all {len(messages)} kept in {log} ----")
        for message in _without_repeats(messages)[-150:]:
            print(message)
        for process in world.processes:
            print(f"---- kelvane pid {process.pid} ----")
            print(process.describe()[-4000:])
        world.close()
