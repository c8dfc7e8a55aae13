"""Helpers of the fault tests: private peers that a test may freeze, stop and
restart, the locating system (a feed that writes each row to its table and
publishes it on the bus), a reader of every record of a topic, and the count
of rows written against records delivered.

Nothing here touches the per-build-tree peers of the other tests: every peer
is started by scripts/peers/peer.sh (through peer_helpers.Peers) in a
directory of its own on free ports.
"""
import collections
import datetime
import json
import os
import random
import re
import shutil
import signal
import tempfile
import threading
import time
import uuid

import pymysql
import redis
import zmq
from confluent_kafka import OFFSET_BEGINNING, Consumer, TopicPartition
from confluent_kafka.admin import AdminClient, NewTopic

import harness  # puts scripts/peers on the path
from peer_helpers import PEER_SCRIPT, Peers  # noqa: E402,F401

SOURCE_DIR = harness.SOURCE_DIR
SCHEMA = SOURCE_DIR / "scripts" / "local" / "schema.sql"

REDIS_DB = 12
DB_USER = "kelvane"
DB_PASSWORD = "kelvane-faults-db"
DB_NAME = "kelvane_faults"
TRACKABLES = [{"uid": "tk-1", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-tk",
               "company_uid": "comp-tk"}]
SUBLOCATIONS = [{"uid": "sl-1", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-sl",
                 "company_uid": "comp-sl"}]


# ------------------------------------------------------------------ time

def utc_now():
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


def ms(moment, count=1):
    return moment + datetime.timedelta(milliseconds=count)


def iso(moment):
    """The connector's UTC text form: milliseconds and a Z."""
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def db_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S.") + f"{moment.microsecond // 1000:03d}"


def wait_for(condition, timeout, what, interval=0.1):
    """Polls ``condition`` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout:g} s")
        time.sleep(interval)


# The line the connector logs when it delivers live records again.
NORMAL_MODE = "entering normal zmq mode"


def wait_for_live_delivery(scene, start=0, timeout=120):
    """A recovery is over once the normal mode is entered (again) after the
    debug message numbered ``start``."""
    scene.debug.wait_for(NORMAL_MODE, timeout=timeout, start=start)


# ------------------------------------------------------------------ private peers

class PrivatePeers(Peers):
    """Redis, MariaDB and a Kafka broker of this suite alone, in a temporary
    directory, through the project's peer script."""

    def __init__(self, free_port):
        # A short path: MariaDB's Unix socket lies under it.
        super().__init__(tempfile.mkdtemp(prefix="kelvane-faults-", dir="/tmp"), redis_port=free_port(),
                         mariadb_port=free_port(), kafka_port=free_port(), kafka_controller_port=free_port(),
                         database=DB_NAME, db_user=DB_USER, db_password=DB_PASSWORD)

    def start(self, peer, keep_database=False):
        super().start(peer, keep_database)
        if peer == "mariadb":
            # Commits need not wait for the disk: the feed commits a hundred
            # times a second and the data is thrown away afterwards.
            with self.root() as cursor:
                cursor.execute("SET GLOBAL innodb_flush_log_at_trx_commit = 2")

    def freeze(self, peer):
        os.kill(self.pid(peer), signal.SIGSTOP)

    def thaw(self, peer):
        os.kill(self.pid(peer), signal.SIGCONT)

    def root(self):
        """A cursor of MariaDB's root user over the Unix socket (a context manager)."""
        connection = pymysql.connect(unix_socket=str(self.mariadb_socket), user="root", autocommit=True)
        return _Closing(connection)

    def close(self):
        for peer in self.started:
            try:
                # A frozen peer would not hear SIGTERM.
                self.thaw(peer)
            except (OSError, ValueError):
                pass
        self.stop_all()
        shutil.rmtree(self.dir, ignore_errors=True)


class _Closing:
    def __init__(self, connection):
        self._connection = connection

    def __enter__(self):
        return self._connection.cursor()

    def __exit__(self, *exc):
        self._connection.close()


# ------------------------------------------------------------------ what a test owns on the peers

class Database:
    """A database of one test with the two tables of the locating system."""

    def __init__(self, peers):
        self.peers = peers
        self.name = f"faults_{uuid.uuid4().hex[:12]}"
        with peers.root() as cursor:
            cursor.execute(f"CREATE DATABASE {self.name}")
            cursor.execute(f"GRANT ALL ON {self.name}.* TO '{DB_USER}'@'127.0.0.1'")
        with self.connect() as connection:
            cursor = connection.cursor()
            for statement in SCHEMA.read_text().split(";"):
                if "CREATE TABLE" in statement:
                    cursor.execute(statement)

    def connect(self, **options):
        return pymysql.connect(host="127.0.0.1", port=self.peers.mariadb_port, user=DB_USER, password=DB_PASSWORD,
                               database=self.name, autocommit=True, connect_timeout=2, read_timeout=10,
                               write_timeout=10, **options)

    def insert_positions(self, rows, connection=None, chunk=5000):
        """Rows of (mac, ts) as one multi-row INSERT per ``chunk`` rows."""
        own = connection is None
        connection = connection or self.connect()
        try:
            cursor = connection.cursor()
            for start in range(0, len(rows), chunk):
                values = ",".join(f"(10,-20,3,'{db_text(ts)}','sl-1','uwb','{mac}','tk-1','proj-row','2d',0,99)"
                                  for mac, ts in rows[start:start + chunk])
                cursor.execute("INSERT INTO positions_raw (x, y, z, ts, area_uid, type, mac_address, "
                               "trackable_uid, project_uid, slvr_mode, inactive, fom) VALUES " + values)
        finally:
            if own:
                connection.close()

    def insert_events(self, rows, sql_mode=None):
        """Rows of (object_uid, ts text, created_at) with one "pws" contact each."""
        info = json.dumps({"contact_uid": "c-9", "contact_name": "Visitor", "contact_mac": "ee:ff",
                           "minimal_distance": 80, "severity_level": 1, "duration": 12})
        with self.connect() as connection:
            cursor = connection.cursor()
            if sql_mode is not None:
                cursor.execute("SET SESSION sql_mode = %s", (sql_mode,))
            cursor.executemany(
                "INSERT INTO external_events (object_uid, object_name, mac_address, event_info, event_type, ts, "
                "created_at, project_uid) VALUES (%s, 'Crane', '11:22', %s, 'pws', %s, %s, 'proj-ev')",
                [(uid, info, ts, db_text(created)) for uid, ts, created in rows])

    def drop(self):
        with self.peers.root() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS {self.name}")


class Topic:
    """A fresh topic, read from the beginning of every partition on a thread;
    counts the records by the value of one field."""

    def __init__(self, bootstrap, name, key, partitions=1):
        self.name = name
        self.key = key
        self._bootstrap = bootstrap
        admin = AdminClient({"bootstrap.servers": bootstrap})
        for future in admin.create_topics([NewTopic(name, num_partitions=partitions,
                                                    replication_factor=1)]).values():
            future.result(30)
        self.counts = collections.Counter()
        self.total = 0
        # Records are compact JSON with plain identifiers: a search is enough,
        # and keeps up with hundreds of thousands of records.
        self._field = re.compile(b'"' + key.encode() + b'":"([^"]*)"')
        self._positions = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._consumer = Consumer({"bootstrap.servers": bootstrap, "group.id": "faults-" + name,
                                   "enable.auto.commit": False, "fetch.message.max.bytes": 4 * 1024 * 1024})
        self._partitions = [TopicPartition(name, p, OFFSET_BEGINNING) for p in range(partitions)]
        self._consumer.assign(self._partitions)
        self._thread = threading.Thread(target=self._read, name=f"reader of {name}", daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                messages = self._consumer.consume(num_messages=2000, timeout=0.2)
            except Exception:  # noqa: BLE001 - a broker that is away; read on
                time.sleep(0.2)
                continue
            with self._lock:
                for message in messages:
                    if message.error():
                        continue
                    self._positions[message.partition()] = message.offset() + 1
                    found = self._field.search(message.value())
                    self.counts[found.group(1).decode() if found else None] += 1
                    self.total += 1

    def count(self, value):
        with self._lock:
            return self.counts[value]

    def seen(self, values):
        with self._lock:
            return sum(1 for value in values if self.counts[value])

    def missing(self, values):
        with self._lock:
            return [value for value in values if not self.counts[value]]

    def wait_for_all(self, values, timeout):
        """Waits until every value has come; gives the ones still missing."""
        deadline = time.monotonic() + timeout
        while True:
            missing = self.missing(values)
            if not missing or time.monotonic() >= deadline:
                return missing
            time.sleep(0.2)

    def settle(self, timeout=30.0):
        """Reads up to the end of every partition, so that duplicates are counted."""
        consumer = Consumer({"bootstrap.servers": self._consumer_bootstrap(), "group.id": "faults-wm-" + self.name})
        try:
            ends = {p.partition: consumer.get_watermark_offsets(TopicPartition(self.name, p.partition), timeout=10)[1]
                    for p in self._partitions}
        finally:
            consumer.close()
        wait_for(lambda: all(self._position(p) >= end for p, end in ends.items()), timeout,
                 f"reading {self.name} to its end")

    def _position(self, partition):
        with self._lock:
            return self._positions.get(partition, 0)

    def _consumer_bootstrap(self):
        return self._bootstrap

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._consumer.close()


class Bus:
    """The locating system's bus: a PUB socket the connector subscribes to.
    Used from one thread at a time (the feed owns it while it runs)."""

    def __init__(self):
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.PUB)
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.setsockopt(zmq.SNDHWM, 0)
        port = self._socket.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = f"tcp://127.0.0.1:{port}"

    def publish(self, channel, message):
        self._socket.send((channel + " " + json.dumps(message, separators=(",", ":"))).encode())

    def close(self):
        self._socket.close()
        self._context.term()


class QuietDebugSocket(harness.DebugSocket):
    """The connector's debug socket without its per-record lines, and only the
    latest lines kept: under load it says several lines per record."""

    _noise = re.compile(r"\b(ts|timestamp): \d|: $|^\S+ \S+ \S+ *(send_data|on_confirm|on_new_data_in_db)")

    def __init__(self, keep=200000):
        super().__init__()
        self._keep = keep

    def _add(self, item):
        if self._noise.search(item):
            return
        with self._changed:
            self._items.append(item)
            if len(self._items) > self._keep:
                surplus = len(self._items) - self._keep
                del self._items[:surplus]
                self._dropped += surplus
            self._changed.notify_all()


# ------------------------------------------------------------------ the locating system

def position_message(mac, ts, extra=None):
    data = {"x": 10, "y": -20, "z": 3, "sl_uid": "sl-1", "mac": mac, "type": "uwb", "er": 7,
            "slvr_mode": "2d", "inactive": False, "fom": 99}
    data.update(extra or {})
    return {"tk_uid": "tk-1", "ts": iso(ts), "data": data}


def event_message(object_uid, ts, created_at):
    return {"type": "pws", "obj_uid": object_uid, "obj_name": "Crane", "mac_address": "11:22",
            "project_uid": "proj-ev", "ts": iso(ts), "created_at": iso(created_at),
            "data": {"contact_uid": "c-9", "contact_name": "Visitor", "contact_mac": "ee:ff",
                     "minimal_distance": 80, "severity_level": 1, "duration": 12}}


class Feed:
    """Positions at a steady rate, several tags per millisecond, each written
    to positions_raw and then published on "$pos", as the locating system does.

    While the database is away the rows wait and are written once it answers
    again (the bus does not wait). ``written`` lists every mac, in order.

    With ``lateness_ms`` each millisecond's tags are stamped up to that many
    milliseconds before the moment they are published, at random, so that
    stamps come out of order (a location engine's solutions take varying
    times to compute)."""

    def __init__(self, bus, database, prefix, rate=2000, tags_per_ms=4, tick=0.01, lateness_ms=0, seed=1):
        self.bus = bus
        self.database = database
        self.prefix = prefix
        self.per_tick = max(1, round(rate * tick))
        self.tags_per_ms = max(1, min(tags_per_ms, self.per_tick))
        self.tick = tick
        self.lateness_ms = lateness_ms
        self._random = random.Random(seed)
        self.written = []
        self.db_failures = 0
        self._lock = threading.Lock()
        self._unwritten = []
        self._stop = threading.Event()
        self._thread = None
        self._error = None

    def start(self):
        self._thread = threading.Thread(target=self._run, name="feed", daemon=True)
        self._thread.start()
        return self

    def count(self):
        with self._lock:
            return len(self.written)

    def macs_since(self, index):
        with self._lock:
            return list(self.written[index:])

    def _run(self):
        connection = None
        next_tick = time.monotonic()
        try:
            while not self._stop.is_set():
                now = utc_now()
                instants = -(-self.per_tick // self.tags_per_ms)
                batch = []
                late = [self._random.randint(0, self.lateness_ms) for _ in range(instants)]
                for i in range(self.per_tick):
                    ts = ms(now, -(instants - 1 - i // self.tags_per_ms) - late[i // self.tags_per_ms])
                    batch.append((f"{self.prefix}-{len(self.written) + i}", ts))
                self._unwritten.extend(batch)
                try:
                    connection = connection or self.database.connect()
                    self.database.insert_positions(self._unwritten, connection)
                    self._unwritten = []
                except pymysql.err.MySQLError:
                    self.db_failures += 1
                    if connection is not None:
                        try:
                            connection.close()
                        except Exception:  # noqa: BLE001
                            pass
                    connection = None
                for mac, ts in batch:
                    self.bus.publish("$pos", position_message(mac, ts))
                with self._lock:
                    self.written.extend(mac for mac, _ in batch)
                next_tick += self.tick
                delay = next_tick - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # Whatever waited for the database is written before the feed ends.
            deadline = time.monotonic() + 60
            while self._unwritten and time.monotonic() < deadline:
                try:
                    connection = connection or self.database.connect()
                    self.database.insert_positions(self._unwritten, connection)
                    self._unwritten = []
                except pymysql.err.MySQLError:
                    connection = None
                    time.sleep(0.5)
        except BaseException as error:  # reported by stop()
            self._error = error
        finally:
            if connection is not None:
                connection.close()

    def stop(self):
        self._stop.set()
        self._thread.join(90)
        assert not self._thread.is_alive(), "the feed did not end"
        if self._error is not None:
            raise self._error
        assert not self._unwritten, f"{len(self._unwritten)} rows never reached the database"
        return list(self.written)


def publish_until_delivered(bus, topic, make_message, channel="$pos", timeout=60.0):
    """Publishes a fresh probe every 0.3 s until one reaches the topic (the
    connector subscribes in its own time); gives how many it published."""
    sent = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message, key = make_message(sent)
        sent += 1
        bus.publish(channel, message)
        time.sleep(0.3)
        if topic.seen([key]):
            return sent
    raise AssertionError(f"no probe published on {channel} reached {topic.name} within {timeout:g} s")


def redis_client(peers):
    return redis.Redis(host="127.0.0.1", port=peers.redis_port, db=REDIS_DB, decode_responses=True,
                       socket_timeout=5)
