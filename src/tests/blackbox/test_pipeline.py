"""The whole connector end to end: a real ZeroMQ bus (a PUB socket bound
here), a site server on a thread, and the real Redis, MariaDB and Kafka peers.
Every test uses its own Kafka topics, Redis keys and database."""
import datetime
import json
import signal
import socket
import threading
import time
import uuid

import pymysql
import pytest
import redis
import zmq
from confluent_kafka import Consumer
from confluent_kafka.admin import AdminClient, NewTopic

from harness import SiteServer

REDIS_DB = 12
TRACKABLES = [{"uid": "tk-1", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-tk", "company_uid": "comp-tk"}]
SUBLOCATIONS = [{"uid": "sl-1", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-sl", "company_uid": "comp-sl"}]


def iso(moment):
    """The connector's UTC text form of a time: milliseconds and a Z."""
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def db_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S.") + f"{moment.microsecond // 1000:03d}"


def utc_now():
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


# ------------------------------------------------------------------ peers seen from the test

class Bus:
    """The locating system's bus: a PUB socket the connector subscribes to."""

    def __init__(self):
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.PUB)
        self._socket.setsockopt(zmq.LINGER, 0)
        port = self._socket.bind_to_random_port("tcp://127.0.0.1")
        self.endpoint = f"tcp://127.0.0.1:{port}"

    def publish(self, channel, message):
        self._socket.send((channel + " " + json.dumps(message)).encode())

    def close(self):
        self._socket.close()
        self._context.term()


class Topic:
    """A fresh Kafka topic and a consumer that collects its records from the start."""

    def __init__(self, bootstrap, name):
        self.name = name
        admin = AdminClient({"bootstrap.servers": bootstrap})
        for future in admin.create_topics([NewTopic(name, num_partitions=1, replication_factor=1)]).values():
            future.result(30)
        self.records = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._consumer = Consumer({"bootstrap.servers": bootstrap, "group.id": "bb-" + name,
                                   "auto.offset.reset": "earliest", "enable.auto.commit": False})
        self._consumer.subscribe([name])
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            message = self._consumer.poll(0.2)
            if message is None or message.error():
                continue
            with self._lock:
                self.records.append(message.value().decode())

    def texts(self):
        with self._lock:
            return list(self.records)

    def wait_for(self, predicate, timeout=60.0, what="a matching record"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [text for text in self.texts() if predicate(json.loads(text))]
            if found:
                return found
            time.sleep(0.1)
        raise AssertionError(f"no record with {what} on {self.name} within {timeout:g} s; got {self.texts()}")

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._consumer.close()


class RedisProxy:
    """A TCP forwarder to the Redis peer that starts listening only when asked,
    so that the connector first finds Redis down."""

    def __init__(self, target_port, port):
        self.port = port
        self._target_port = target_port
        self._listener = None
        self._stop = threading.Event()

    def listen(self):
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen()
        self._listener.settimeout(0.2)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self._target_port))
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        if self._listener is not None:
            self._listener.close()


# ------------------------------------------------------------------ fixtures

@pytest.fixture(autouse=True)
def show_logs(syslog, debug_socket):
    """What the connector said, shown by pytest when a test fails."""
    yield
    print("---- syslog ----")
    for record in [r for r in syslog.records if r.ident == "kelvane"][-80:]:
        print(record.text)
    print("---- debug socket ----")
    for message in debug_socket.messages[-120:]:
        print(message)


@pytest.fixture
def site():
    server = SiteServer(TRACKABLES, SUBLOCATIONS)
    yield server
    server.close()


@pytest.fixture
def bus():
    stream = Bus()
    yield stream
    stream.close()


@pytest.fixture
def topics(peers):
    made = []

    def make(kind):
        topic = Topic(peers["kafka_bootstrap"], f"kelvane-bb-{kind}-{uuid.uuid4().hex[:12]}")
        made.append(topic)
        return topic

    yield make
    for topic in made:
        topic.close()


@pytest.fixture
def redis_db(peers):
    client = redis.Redis(host="127.0.0.1", port=peers["redis_auth_port"], password=peers["redis_password"],
                         db=REDIS_DB, decode_responses=True)
    keys = []
    yield client, keys
    for key in keys:
        client.delete(key)
    client.close()


@pytest.fixture
def database(peers):
    """A database of its own with the two tables the connector reads back."""
    name = f"test_kelvane_bb_{uuid.uuid4().hex[:12]}"
    connection = pymysql.connect(host="127.0.0.1", port=peers["mariadb_port"], user=peers["mariadb_user"],
                                 password=peers["mariadb_password"], autocommit=True)
    cursor = connection.cursor()
    cursor.execute(f"CREATE DATABASE {name}")
    cursor.execute(f"USE {name}")
    cursor.execute("CREATE TABLE positions_raw (id INT AUTO_INCREMENT PRIMARY KEY, x INT, y INT, z INT, "
                   "ts DATETIME(3), area_uid TEXT, type TEXT, mac_address TEXT, trackable_uid TEXT, "
                   "project_uid TEXT, slvr_mode TEXT, inactive TINYINT, fom SMALLINT, KEY (ts))")
    cursor.execute("CREATE TABLE external_events (id INT AUTO_INCREMENT PRIMARY KEY, object_uid TEXT, "
                   "object_name TEXT, mac_address TEXT, event_info TEXT, event_type TEXT, ts DATETIME(3), "
                   "created_at DATETIME(3), project_uid TEXT, KEY (created_at))")
    yield name, cursor
    cursor.execute(f"DROP DATABASE {name}")
    connection.close()


def pipeline_config(tmp_path, peers, debug_endpoint, site_url, bus_endpoint, database_name, positions=None,
                    events=None, redis_port=None):
    return {
        "system": {"pidfile": str(tmp_path / "kelvane.pid"), "debug_port": debug_endpoint,
                   "local_debug": False, "max_storage_size": 1000},
        "data_types": {"positions": {"enable": positions is not None, "kafka_topic": positions or "unused"},
                       "events": {"enable": events is not None, "kafka_topic": events or "unused"}},
        "zmq_message_bus": {"output_port": bus_endpoint},
        "server": {"url": site_url, "timeout": 5},
        "db": {"host": "127.0.0.1", "user": peers["mariadb_user"], "password": peers["mariadb_password"],
               "database": database_name, "port": peers["mariadb_port"]},
        "monitoring": {"active": True, "period_s": 60},
        "redis": {"host": "127.0.0.1", "port": redis_port or peers["redis_auth_port"],
                  "password": peers["redis_password"]},
        "kafka_broker": {"bootstrap.servers": peers["kafka_bootstrap"]},
    }


def position_message(ts, mac, tk_uid="tk-1", sl_uid="sl-1"):
    return {"tk_uid": tk_uid, "ts": iso(ts),
            "data": {"x": 10, "y": -20, "z": 3, "sl_uid": sl_uid, "mac": mac, "type": "uwb", "er": 7,
                     "slvr_mode": "2d", "inactive": False, "fom": 99}}


def expected_position(ts, mac, project, company):
    return {"area_uid": "sl-1", "company_uid": company, "er": 7, "fom": 99, "inactive": False, "mac": mac,
            "project_uid": project, "slvr_mode": "2d", "tk_uid": "tk-1", "ts": iso(ts), "type": "uwb",
            "x": 10, "y": -20, "z": 3}


def event_message(ts, created_at, object_uid, event_type="pws"):
    return {"type": event_type, "obj_uid": object_uid, "obj_name": "Forklift ß", "mac_address": "aa:bb",
            "project_uid": "proj-ev", "ts": iso(ts), "created_at": iso(created_at),
            "data": {"contact_uid": "c-1", "contact_name": "Worker", "contact_mac": "cc:dd",
                     "minimal_distance": 150, "severity_level": 2, "duration": 4}}


def expected_event(ts, object_uid):
    return {"contact_mac": "cc:dd", "contact_name": "Worker", "contact_uid": "c-1", "duration": 4,
            "event_type": "pws", "mac_address": "aa:bb", "minimal_distance": 150, "object_name": "Forklift ß",
            "object_uid": object_uid, "project_uid": "proj-ev", "severity_level": 2, "ts": iso(ts)}


def publish_until_delivered(bus, topic, channel, make_message, key, timeout=60.0):
    """``key`` is the record key that identifies a message: "mac" for
    positions, "object_uid" for events."""
    # Publishes a fresh message every 0.3 s until one of them reaches the
    # topic (the connector builds its pipelines and subscribes in its own
    # time); gives the messages published and the first one delivered.
    identify = (lambda m: m["data"]["mac"]) if key == "mac" else (lambda m: m["obj_uid"])
    sent = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = make_message(len(sent))
        sent.append(message)
        bus.publish(channel, message)
        time.sleep(0.3)
        delivered = {json.loads(text)[key] for text in topic.texts()}
        for message in sent:
            if identify(message) in delivered:
                return sent, message
    raise AssertionError(f"nothing published on {channel} reached {topic.name} within {timeout:g} s; "
                         f"records: {topic.texts()}")


def wait_for_redis(client, key, value, timeout=30.0):
    deadline = time.monotonic() + timeout
    while client.get(key) != value:
        assert time.monotonic() < deadline, f"{key} holds {client.get(key)!r}, not {value!r}"
        time.sleep(0.1)


# ------------------------------------------------------------------ tests

def test_live_positions_and_events_reach_kafka_and_redis(run_kelvane, syslog, debug_socket, tmp_path, peers,
                                                         site, bus, topics, redis_db, database):
    positions, events = topics("pos"), topics("ev")
    client, keys = redis_db
    keys += [f"kafka:{positions.name}", f"kafka:{events.name}"]
    config = pipeline_config(tmp_path, peers, debug_socket.endpoint, site.url, bus.endpoint, database[0],
                             positions=positions.name, events=events.name)
    process = run_kelvane(config)

    base = utc_now()
    # Positions: one record each, project and company from the trackable object.
    sent, first = publish_until_delivered(
        bus, positions, "$pos", lambda i: position_message(base + datetime.timedelta(milliseconds=i), f"m-{i}"),
        "mac")
    last = position_message(base + datetime.timedelta(seconds=1), "m-last")
    bus.publish("$pos", last)
    positions.wait_for(lambda record: record["mac"] == "m-last", what="mac m-last")
    # Known only by its sublocation: the sublocation's project and company.
    by_area = position_message(base + datetime.timedelta(seconds=2), "m-area", tk_uid="tk-unknown")
    bus.publish("$pos", by_area)
    positions.wait_for(lambda record: record["mac"] == "m-area", what="mac m-area")

    texts = positions.texts()
    first_ts = datetime.datetime.strptime(first["ts"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert texts.count(compact(expected_position(first_ts, first["data"]["mac"], "proj-tk", "comp-tk"))) == 1, texts
    assert texts.count(compact(expected_position(base + datetime.timedelta(seconds=1), "m-last",
                                                 "proj-tk", "comp-tk"))) == 1, texts
    area = expected_position(base + datetime.timedelta(seconds=2), "m-area", "proj-sl", "comp-sl")
    area["tk_uid"] = "tk-unknown"
    assert texts.count(compact(area)) == 1, texts
    # No message is delivered twice.
    macs = [json.loads(text)["mac"] for text in texts]
    assert len(macs) == len(set(macs)), texts
    wait_for_redis(client, f"kafka:{positions.name}", iso(base + datetime.timedelta(seconds=2)))

    # Events: a "pws" event becomes an event record; its Kafka order is its
    # creation time, which the stored timestamp follows.
    ts, created = base - datetime.timedelta(seconds=30), base
    bus.publish("#event", event_message(ts, created, "other-kind", event_type="alarm"))
    sent, first = publish_until_delivered(
        bus, events, "#event",
        lambda i: event_message(ts, created + datetime.timedelta(milliseconds=i), f"obj-{i}"), "object_uid")
    record = events.wait_for(lambda r: r["object_uid"] == first["obj_uid"])[0]
    assert record == compact(expected_event(ts, first["obj_uid"])), record
    assert all(json.loads(text)["event_type"] == "pws" for text in events.texts()), events.texts()
    wait_for_redis(client, f"kafka:{events.name}",
                   iso(created + datetime.timedelta(milliseconds=len(sent) - 1)))

    assert process.running(), process.describe()
    assert process.stop(signal.SIGTERM) == 0, process.describe()
    debug_socket.wait_for_match(r"/src/main\.cpp:\d+ exit$")


def test_restart_recovers_missed_records_from_the_database(run_kelvane, syslog, debug_socket, tmp_path, peers,
                                                           site, bus, topics, redis_db, database):
    positions, events = topics("pos"), topics("ev")
    client, keys = redis_db
    name, cursor = database
    keys += [f"kafka:{positions.name}", f"kafka:{events.name}"]
    now = utc_now()
    stored = now - datetime.timedelta(minutes=2)
    client.set(f"kafka:{positions.name}", iso(stored))
    client.set(f"kafka:{events.name}", iso(stored))

    position_rows = [(stored - datetime.timedelta(seconds=5), "db-before"),   # delivered before the stop
                     (stored + datetime.timedelta(seconds=10), "db-1"),
                     (stored + datetime.timedelta(seconds=20), "db-2")]
    for ts, mac in position_rows:
        cursor.execute("INSERT INTO positions_raw (x, y, z, ts, area_uid, type, mac_address, trackable_uid, "
                       "project_uid, slvr_mode, inactive, fom) VALUES (1, 2, 3, %s, 'sl-1', NULL, %s, 'tk-1', "
                       "'proj-row', NULL, 1, NULL)", (db_text(ts), mac))
    info = json.dumps({"contact_uid": "c-9", "contact_name": "Visitor", "contact_mac": "ee:ff",
                       "minimal_distance": 80, "severity_level": 1, "duration": 12})
    for created, uid in [(stored - datetime.timedelta(seconds=5), "ev-before"),
                         (stored + datetime.timedelta(seconds=15), "ev-db")]:
        cursor.execute("INSERT INTO external_events (object_uid, object_name, mac_address, event_info, event_type, "
                       "ts, created_at, project_uid) VALUES (%s, 'Crane', '11:22', %s, 'pws', %s, %s, 'proj-ev')",
                       (uid, info, db_text(created - datetime.timedelta(seconds=1)), db_text(created)))

    config = pipeline_config(tmp_path, peers, debug_socket.endpoint, site.url, bus.endpoint, name,
                             positions=positions.name, events=events.name)
    process = run_kelvane(config)

    # The range between the stored timestamp and start-up comes from the
    # database, after the initial wait of the recovery.
    positions.wait_for(lambda r: r["mac"] == "db-2", timeout=60, what="mac db-2")
    events.wait_for(lambda r: r["object_uid"] == "ev-db", timeout=60, what="object ev-db")
    expected = {"area_uid": "sl-1", "company_uid": "comp-tk", "er": None, "fom": None, "inactive": True,
                "mac": "db-1", "project_uid": "proj-row", "slvr_mode": None, "tk_uid": "tk-1",
                "ts": iso(position_rows[1][0]), "type": None, "x": 1, "y": 2, "z": 3}
    assert compact(expected) in positions.texts(), positions.texts()
    assert compact({"contact_mac": "ee:ff", "contact_name": "Visitor", "contact_uid": "c-9", "duration": 12,
                    "event_type": "pws", "mac_address": "11:22", "minimal_distance": 80, "object_name": "Crane",
                    "object_uid": "ev-db", "project_uid": "proj-ev", "severity_level": 1,
                    "ts": iso(stored + datetime.timedelta(seconds=14))}) in events.texts(), events.texts()

    # Then live delivery resumes, after the recovered records.
    live_base = utc_now() + datetime.timedelta(seconds=1)
    publish_until_delivered(
        bus, positions, "$pos",
        lambda i: position_message(live_base + datetime.timedelta(milliseconds=i), f"live-{i}"), "mac")
    macs = [json.loads(text)["mac"] for text in positions.texts()]
    assert macs[:2] == ["db-1", "db-2"], macs
    assert "db-before" not in macs, macs
    assert [json.loads(text)["object_uid"] for text in events.texts()] == ["ev-db"], events.texts()
    assert client.get(f"kafka:{events.name}") == iso(stored + datetime.timedelta(seconds=15))

    assert process.stop(signal.SIGTERM) == 0, process.describe()
    debug_socket.wait_for_match(r"/src/main\.cpp:\d+ exit$")


def test_nothing_is_built_until_redis_answers(run_kelvane, syslog, debug_socket, tmp_path, peers, free_port,
                                              site, bus, database):
    proxy = RedisProxy(peers["redis_auth_port"], free_port())
    try:
        config = pipeline_config(tmp_path, peers, debug_socket.endpoint, site.url, bus.endpoint, database[0],
                                 redis_port=proxy.port)
        process = run_kelvane(config)
        # The tick keeps retrying, and loads nothing while Redis is down.
        debug_socket.wait_for("initializing...")
        start = len(debug_socket.messages)
        debug_socket.wait_for("initializing...", start=start)
        debug_socket.wait_for("initializing...", start=len(debug_socket.messages))
        assert site.requests == [], site.requests

        proxy.listen()
        deadline = time.monotonic() + 30
        while len(site.requests) < 2:
            assert time.monotonic() < deadline, f"site lists not loaded after Redis came up: {site.requests}"
            time.sleep(0.1)
        assert sorted(site.requests) == ["/api/private/sublocations/", "/api/private/track_obj/"], site.requests
        assert process.stop(signal.SIGTERM) == 0, process.describe()
        debug_socket.wait_for_match(r"/src/main\.cpp:\d+ exit$")
    finally:
        proxy.close()
