#!/usr/bin/python3
"""End-to-end throughput of the connector, measured as a user would see it.

Starts Redis, MariaDB and a single-node Kafka broker through
scripts/peers/peer.sh (ports from --port-base on, data under <build>/bench-peers),
a site server on a thread, and the real kelvane binary of a Release build tree.
Then:

1. RSS of the idle connector (initialized, nothing published);
2. for each rate in --rates: a fresh kelvane on a fresh topic, the native
   publisher (bench/bus_publisher.cpp) sends --seconds seconds of positions at
   that rate (a full send queue holds it back instead of dropping a message),
   every record is read back from the topic with kcat and counted;
   a rate is loss-free when every record arrived exactly once, the last one
   soon after the last message, and the publisher was not held back (the
   locating system's publisher would have dropped what waited); the rising
   rates stop after the first two lossy ones; the count of the connector's
   debug socket records per position is printed beside it, and the CPU time
   its main thread spent per position (from the first message sent to the
   last record read back), which varies less than the rates do;
3. kcat producing the records of the run that read back the most to a fresh
   topic on the same broker, three times: the median rate and the connector's
   ratio to it;
4. latency bus to consumer at 5,000 positions/s (p50, p90, p99, max), from the
   send time each message carries to the time a native consumer
   (bench/latency_consumer.cpp) reads the record, and its two parts split at
   the broker's append time (the topic has message.timestamp.type
   LogAppendTime): bus to append (the connector and its producer), append to
   read (the consumer);
5. RSS with a full live storage: a connector whose broker cannot be reached
   is sent more positions than its storage holds (max_storage_size 100000).

Every topic is ready before the connector starts: it has a leader, and a
probe record was written to it and read back (the latency consumer reads it
too before anything is published), so that a fresh topic's first fetch is not
measured.

This is a benchmark, not a test: it asserts nothing and prints what it
measured. Build first:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
        -DKELVANE_BUILD_BENCHMARKS=ON
    cmake --build build/bench --target kelvane bus_publisher latency_consumer
    python3 bench/e2e_throughput.py --build build/bench

The peers are stopped at the end unless --keep-peers is given.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import zmq
from confluent_kafka import OFFSET_BEGINNING, Consumer, Producer, TopicPartition
from confluent_kafka.admin import AdminClient, NewTopic

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts" / "peers"))
from peer_helpers import PeerError, Peers, SiteServer  # noqa: E402

SCHEMA = REPO / "scripts" / "local" / "schema.sql"
STORAGE_SIZE = 100000
# kcat's rate is the median of this many runs.
KCAT_RUNS = 3
# A run whose publisher took this much longer than planned was held back.
SEND_TIME_TOLERANCE = 0.02
# Each topic starts with one probe record, written and read back before the
# connector starts (see create_topic).
PROBE_RECORDS = 1

TRACKABLES = [{"uid": "tk-bench", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-bench",
               "company_uid": "comp-bench"}]
SUBLOCATIONS = [{"uid": "sl-bench", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-sl",
                 "company_uid": "comp-sl"}]


def log(text):
    print(text, flush=True)


# ------------------------------------------------------------------ peers

class BenchPeers(Peers):
    def __init__(self, directory, base):
        # Made once and kept (readable by its owner only): a MariaDB kept
        # running from an earlier run still knows the user by it.
        directory.mkdir(parents=True, exist_ok=True)
        password_file = directory / "db-password"
        if not password_file.exists():
            descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(descriptor, "w") as out:
                out.write(uuid.uuid4().hex)
        super().__init__(directory, redis_port=base, mariadb_port=base + 1, kafka_port=base + 2,
                         kafka_controller_port=base + 3, database="kelvane_bench", db_user="kelvane_bench",
                         db_password=password_file.read_text().strip(),
                         verbose=bool(os.environ.get("BENCH_VERBOSE")))

    def start_all(self):
        for peer in ("redis", "mariadb", "kafka"):
            self.start(peer)
        with open(SCHEMA) as schema:
            subprocess.run(["mariadb", "--no-defaults", "-S", str(self.mariadb_socket), "-uroot", self.database],
                           stdin=schema, check=True)

    def stop_quietly(self):
        try:
            self.stop_all()
        except PeerError as error:
            log(f"stopping the peers failed: {error}")


class DebugSink:
    """The connector's debug socket: a PULL socket that drains and counts
    every record. Its receive queue has no limit, so that libzmq's own I/O
    thread takes the records off the connection as fast as they come,
    whatever this Python loop does: the connector, which drops a record its
    send queue cannot take in time, loses none to a slow reader here."""

    RECEIVED = b"zmq_data_provider_positions_impl::on_message"
    CONFIRMED = b"read_from_zmq::on_confirm"

    def __init__(self, port):
        self.endpoint = f"tcp://127.0.0.1:{port}"
        self.count = 0
        # The two debug records of a position: taken from the bus, and
        # confirmed by the broker.
        self.received = 0
        self.confirmed = 0
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.PULL)
        self._socket.setsockopt(zmq.RCVHWM, 0)
        self._socket.bind(self.endpoint)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        poller = zmq.Poller()
        poller.register(self._socket, zmq.POLLIN)
        while not self._stop.is_set():
            if not poller.poll(200):
                continue
            while True:
                try:
                    record = self._socket.recv(zmq.NOBLOCK)
                except zmq.Again:
                    break
                self.count += 1
                self.take(record)

    def take(self, record):
        """Looks at one record (on the drain thread)."""
        if self.RECEIVED in record:
            self.received += 1
        elif self.CONFIRMED in record:
            self.confirmed += 1

    def settled(self, quiet=0.5, limit=30.0):
        """The count once nothing has arrived for ``quiet`` seconds."""
        deadline = time.monotonic() + limit
        last = self.count
        last_change = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            if self.count != last:
                last, last_change = self.count, time.monotonic()
            elif time.monotonic() - last_change >= quiet:
                break
        return last

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._socket.close(0)
        self._context.term()


# ------------------------------------------------------------------ the connector

class Kelvane:
    def __init__(self, binary, workdir, peers, site_url, debug_endpoint, bus_endpoint, topic, bootstrap=None):
        self.workdir = workdir
        config = {
            "system": {"pidfile": str(workdir / "kelvane.pid"), "debug_port": debug_endpoint, "local_debug": False,
                       "max_storage_size": STORAGE_SIZE},
            "data_types": {"positions": {"enable": True, "kafka_topic": topic},
                           "events": {"enable": False, "kafka_topic": "bench-events-unused"}},
            "zmq_message_bus": {"output_port": bus_endpoint},
            "server": {"url": site_url, "timeout": 5},
            "db": {"host": "127.0.0.1", "user": peers.db_user, "password": peers.db_password,
                   "database": peers.database, "port": peers.mariadb_port},
            "monitoring": {"active": False, "period_s": 60},
            "redis": {"host": "127.0.0.1", "port": peers.redis_port, "password": ""},
            "debug": {"modify_server_state": False},
            "kafka_broker": {"bootstrap.servers": bootstrap or peers.bootstrap},
        }
        path = workdir / f"kelvane-{topic}.json"
        path.write_text(json.dumps(config))
        self.output = open(workdir / f"kelvane-{topic}.out", "w")
        self.process = subprocess.Popen([binary, "-c", str(path)], stdout=self.output, stderr=subprocess.STDOUT)

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def main_thread_cpu(self):
        """CPU seconds (user and system) that the main thread has used so far."""
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


# ------------------------------------------------------------------ Kafka helpers

def delete_topic(bootstrap, name, limit=30.0):
    """Deletes a topic the benchmark is done with: the broker is kept from run
    to run (--keep-peers), and the millions of records of each rate would
    otherwise fill its disk after a few runs."""
    admin = AdminClient({"bootstrap.servers": bootstrap})
    try:
        for future in admin.delete_topics([name]).values():
            future.result(limit)
    except Exception as error:  # the measurement stands; only the space is not given back
        log(f"deleting topic {name} failed: {error}")


def create_topic(bootstrap, name, config=None, limit=30.0):
    """A new topic of one partition, ready for use: it has a leader, and a
    probe record was written to it and read back from it. A freshly created
    topic can take a second or more before its first records are served, and
    that start-up is not what the benchmark measures."""
    admin = AdminClient({"bootstrap.servers": bootstrap})
    for future in admin.create_topics([NewTopic(name, num_partitions=1, replication_factor=1,
                                                config=config or {})]).values():
        future.result(limit)
    deadline = time.monotonic() + limit
    while True:
        partition = admin.list_topics(name, timeout=limit).topics[name].partitions.get(0)
        if partition is not None and partition.error is None and partition.leader >= 0:
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"topic {name} has no leader after {limit:g} s")
        time.sleep(0.05)

    delivered = []
    producer = Producer({"bootstrap.servers": bootstrap, "acks": "all"})
    producer.produce(name, b"probe", on_delivery=lambda error, _message: delivered.append(error))
    producer.flush(limit)
    if delivered != [None]:
        raise RuntimeError(f"the probe record of topic {name} was not written: {delivered}")
    consumer = Consumer({"bootstrap.servers": bootstrap, "group.id": "bench-probe", "enable.auto.commit": False})
    try:
        consumer.assign([TopicPartition(name, 0, OFFSET_BEGINNING)])
        while True:
            message = consumer.poll(0.5)
            if message is not None and message.error() is None:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"the probe record of topic {name} could not be read back")
    finally:
        consumer.close()


def high_watermark(bootstrap, topic):
    consumer = Consumer({"bootstrap.servers": bootstrap, "group.id": "bench-watermark"})
    try:
        return consumer.get_watermark_offsets(TopicPartition(topic, 0), timeout=10)[1]
    finally:
        consumer.close()


def wait_for_records(bootstrap, topic, expected, settle=4.0, limit=120.0):
    """Waits until the topic holds the expected count of records after its
    probe or stops growing; gives the count and the seconds until the last
    record arrived."""
    started = time.monotonic()
    deadline = started + limit
    last, last_change = -1, started
    while time.monotonic() < deadline:
        count = high_watermark(bootstrap, topic) - PROBE_RECORDS
        if count != last:
            last, last_change = count, time.monotonic()
        if count >= expected:
            return count, last_change - started
        if time.monotonic() - last_change > settle:
            break
        time.sleep(0.1)
    return last, last_change - started


def read_topic(bootstrap, topic, path):
    """Every record of the topic after its probe, one per line, into the file (kcat)."""
    with open(path, "wb") as out:
        subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", str(PROBE_RECORDS), "-e", "-q",
                        "-D", "\n"], stdout=out, check=True)


def count_unique(path, tag):
    marker = f'"mac":"{tag}-'.encode()
    total, macs = 0, set()
    with open(path, "rb") as records:
        for line in records:
            at = line.find(marker)
            if at < 0:
                continue
            total += 1
            end = line.index(b'"', at + len(marker))
            macs.add(line[at + len(marker):end])
    return total, len(macs)


# ------------------------------------------------------------------ the steps

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.binary = str(self.build / "src" / "kelvane")
        self.publisher = str(self.build / "bench" / "bus_publisher")
        self.latency_consumer = str(self.build / "bench" / "latency_consumer")
        self.port = args.port_base + 10
        self.workdir = Path(tempfile.mkdtemp(prefix="kelvane-bench-"))
        self.peers = BenchPeers(Path(args.peers_dir).resolve() if args.peers_dir else self.build / "bench-peers",
                                args.port_base)
        self.site = None
        self.debug = None
        self.idle_debug = 0

    def next_port(self):
        self.port += 1
        return self.port

    def start_kelvane(self, topic, bootstrap=None):
        bus = f"tcp://127.0.0.1:{self.next_port()}"
        kelvane = Kelvane(self.binary, self.workdir, self.peers, self.site.url, self.debug.endpoint, bus, topic,
                          bootstrap)
        # The first initialization tick builds the pipelines within a second
        # or two; its bus subscription is made then.
        time.sleep(self.args.startup_wait)
        if kelvane.process.poll() is not None:
            raise RuntimeError(f"kelvane exited with {kelvane.process.returncode}; see {kelvane.output.name}")
        return kelvane, bus

    def publish(self, bus, rate, count, tag, warm_up_ms=200):
        result = subprocess.run([self.publisher, bus, str(rate), str(count), tag, str(warm_up_ms)],
                                check=True, capture_output=True, text=True)
        return result.stdout.strip()

    def run_rate(self, rate):
        topic = f"bench-pos-{rate}-{uuid.uuid4().hex[:8]}"
        create_topic(self.peers.bootstrap, topic)
        debug_before = self.debug.settled()
        received_before, confirmed_before = self.debug.received, self.debug.confirmed
        kelvane, bus = self.start_kelvane(topic)
        count = int(rate * self.args.seconds)
        tag = f"r{rate}"
        try:
            cpu_before = kelvane.main_thread_cpu()
            sent = self.publish(bus, rate, count, tag)
            arrived, drain = wait_for_records(self.peers.bootstrap, topic, count)
            cpu_per_position = (kelvane.main_thread_cpu() - cpu_before) / count * 1e6
            path = self.workdir / f"{topic}.records"
            read_topic(self.peers.bootstrap, topic, path)
            total, unique = count_unique(path, tag)
        finally:
            kelvane.stop()
            delete_topic(self.peers.bootstrap, topic)
        self.report_debug(self.debug.settled() - debug_before, count, self.debug.received - received_before,
                          self.debug.confirmed - confirmed_before)
        # Kept up: the last record arrived soon after the last message was
        # sent, not from a backlog that the receive queue held.
        lossless = unique == count
        kept_up = drain <= self.args.max_drain
        # The publisher waits while the connector's receive queue is full; the
        # locating system's does not, and drops those messages. A run that
        # took noticeably longer than planned did not offer its rate.
        send_seconds = float(re.search(r" in ([0-9.]+) s", sent).group(1))
        offered = send_seconds <= self.args.seconds * (1 + SEND_TIME_TOLERANCE)
        if not lossless:
            verdict = "LOSS"
        elif not offered:
            verdict = f"loss-free but it held the publisher back to {count / send_seconds:,.0f}/s"
        elif not kept_up:
            verdict = "loss-free but behind"
        else:
            verdict = "loss-free"
        log(f"rate {rate:>7}/s: {sent}; topic holds {arrived}, read back {total}, unique {unique} of {count}, "
            f"last record {drain:.1f} s after the last message -> {verdict}")
        log(f"                main thread: {cpu_per_position:.2f} us of CPU per position")
        lossless = lossless and kept_up and offered
        return lossless, path, total

    def report_debug(self, records, positions, received, confirmed):
        """What the debug socket received from one connector run: the run's
        own start and stop (the idle run's count) and two per position, one
        when it is taken from the bus and one when the broker confirms it.
        Fewer means the connector dropped debug records at its full send
        queue (the drain here does not fall behind). Positions that the topic
        lacks but whose first record came were lost in the connector; those
        without it were most likely lost on the bus."""
        per_position = (records - self.idle_debug) / positions if positions else 0.0
        log(f"                debug socket: {records} records ({self.idle_debug} of start and stop, "
            f"{per_position:.3f} per position; taken from the bus {received}, confirmed {confirmed})")

    def kcat_rate(self, records_path, count):
        topic = f"bench-kcat-{uuid.uuid4().hex[:8]}"
        create_topic(self.peers.bootstrap, topic)
        started = time.monotonic()
        subprocess.run(["kcat", "-P", "-b", self.peers.bootstrap, "-t", topic, "-l", str(records_path)], check=True)
        elapsed = time.monotonic() - started
        arrived, _ = wait_for_records(self.peers.bootstrap, topic, count, settle=2.0, limit=30.0)
        delete_topic(self.peers.bootstrap, topic)
        return arrived / elapsed

    def latency(self, rate=5000, seconds=5):
        """Latency percentiles: the whole (send time to read), and its two
        parts split by the broker's append time (the connector with its
        producer, and the consumer)."""
        topic = f"bench-latency-{uuid.uuid4().hex[:8]}"
        # The record's Kafka timestamp becomes the broker's append time.
        create_topic(self.peers.bootstrap, topic, {"message.timestamp.type": "LogAppendTime"})
        count = rate * seconds
        # A native consumer, reading from before the first record: a consumer
        # that lags would add its own delay. It reports ready once it has read
        # the topic's probe record, so it is assigned and fetching before the
        # first position is sent.
        warm_up = rate // 10
        consumer = subprocess.Popen([self.latency_consumer, self.peers.bootstrap, topic, str(count), "120",
                                     str(warm_up)], stdout=subprocess.PIPE, text=True)
        kelvane = None
        try:
            ready, _, _ = select.select([consumer.stdout], [], [], 30)
            if not ready or consumer.stdout.readline().strip() != "ready":
                log("latency: the consumer did not read the topic's probe record within 30 s")
                return None
            kelvane, bus = self.start_kelvane(topic)
            # A tenth of a second of positions first, not in the percentiles:
            # the connector's first records after its start can wait up to a
            # second (all of it before the broker's append), a cost paid once
            # that would otherwise be most of the p90 and p99 of a short run.
            self.publish(bus, rate, warm_up, "latwarm", warm_up_ms=1000)
            time.sleep(2.0)
            self.publish(bus, rate, count, "lat")
            output, _ = consumer.communicate(timeout=150)
        finally:
            if consumer.poll() is None:
                consumer.kill()
                consumer.wait()
            if kelvane is not None:
                kelvane.stop()
        # "records N", then "<part> p50 X p90 X p99 X max X min X" per part.
        result = {}
        for line in output.splitlines():
            words = line.split()
            if len(words) == 2 and words[0] == "records":
                result["records"] = int(words[1])
            elif len(words) == 2 and words[0] == "first":
                result["first"] = float(words[1])
            elif len(words) == 2 and words[0] == "worst_at":
                result["worst_at"] = float(words[1])
            elif len(words) == 11:
                result[words[0]] = {words[i]: float(words[i + 1]) for i in range(1, 11, 2)}
        return result if "records" in result and "end_to_end" in result else None

    def rss_full_storage(self):
        # A broker nobody listens on: every record stays in the live storage.
        dead = f"127.0.0.1:{self.next_port()}"
        kelvane, bus = self.start_kelvane("bench-nowhere", bootstrap=dead)
        try:
            self.publish(bus, 20000, STORAGE_SIZE + 10000, "full")
            time.sleep(2.0)
            return kelvane.rss_kib()
        finally:
            kelvane.stop()

    def run(self):
        args = self.args
        log(f"kelvane: {self.binary}; peers from port {args.port_base}; work files in {self.workdir}")
        self.peers.start_all()
        self.site = SiteServer(TRACKABLES, SUBLOCATIONS)
        self.debug = DebugSink(self.next_port())
        try:
            topic = f"bench-idle-{uuid.uuid4().hex[:8]}"
            debug_before = self.debug.settled()
            kelvane, _ = self.start_kelvane(topic)
            idle_rss = kelvane.rss_kib()
            kelvane.stop()
            self.idle_debug = self.debug.settled() - debug_before
            log(f"RSS idle: {idle_rss / 1024:.1f} MiB; debug socket records of a start and stop: {self.idle_debug}")

            # kcat produces the most records one run read back, whether or not
            # that run was loss-free: its rate is the reference either way.
            best, losses, most_path, most = 0, 0, None, 0
            for rate in [] if args.latency_only else args.rates:
                lossless, path, total = self.run_rate(rate)
                if total > most:
                    most_path, most = path, total
                if lossless:
                    best = rate
                else:
                    losses += 1
                    if losses >= 2:
                        break

            # A single kcat run lasts a second or two and its rate varies a lot
            # from run to run: the median of three, each to a fresh topic.
            kcat_runs = [self.kcat_rate(most_path, most) for _ in range(KCAT_RUNS)] if most_path else []
            kcat = statistics.median(kcat_runs) if kcat_runs else 0.0
            latency = self.latency()
            full_rss = 0 if args.latency_only else self.rss_full_storage()

            log("")
            log(f"highest loss-free rate:     {best}/s ({args.seconds:g} s per rate)")
            log(f"kcat producing the records: {kcat:,.0f}/s (median of "
                + ", ".join(f"{each:,.0f}/s" for each in kcat_runs) + ")")
            log(f"ratio connector / kcat:     {best / kcat if kcat else 0:.2f}")
            if latency:
                log(f"latency at 5,000/s ({latency['records']} records), ms:")
                if "first" in latency:
                    log(f"  the connector's first record after its start (not in the figures below): "
                        f"{latency['first']:.1f}")
                for part, title in (("end_to_end", "bus to consumer"),
                                    ("to_append", "  bus to broker append (connector, producer)"),
                                    ("append_to_read", "  broker append to consumer read")):
                    figures = latency.get(part)
                    if figures:
                        log(f"  {title + ':':<46} p50 {figures['p50']:6.1f}, p90 {figures['p90']:6.1f}, "
                            f"p99 {figures['p99']:6.1f}, max {figures['max']:7.1f}, min {figures['min']:5.1f}")
                if "worst_at" in latency:
                    log(f"  the slowest record was sent {latency['worst_at']:.3f} s after the first")
            log(f"RSS idle: {idle_rss / 1024:.1f} MiB; with a full live storage of {STORAGE_SIZE} records: "
                f"{full_rss / 1024:.1f} MiB")
            log(f"debug socket records drained: {self.debug.count}")
        finally:
            self.debug.close()
            self.site.close()
            if not args.keep_peers:
                self.peers.stop_quietly()
            shutil.rmtree(self.workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build" / "bench"), help="Release build tree")
    parser.add_argument("--port-base", type=int, default=int(os.environ.get("KELVANE_BENCH_PORT_BASE", 22700)))
    parser.add_argument("--rates", type=lambda text: [int(r) for r in text.split(",")],
                        default=[20000, 40000, 60000, 80000, 100000, 120000],
                        help="comma-separated rising rates (positions/s)")
    parser.add_argument("--seconds", type=float, default=6.0, help="publishing time per rate")
    parser.add_argument("--max-drain", type=float, default=1.0,
                        help="a rate counts as sustained when the last record arrives within this many seconds "
                             "after the last message was sent")
    parser.add_argument("--startup-wait", type=float, default=3.0, help="seconds from start to publishing")
    parser.add_argument("--peers-dir", help="where the peers keep their files (default <build>/bench-peers)")
    parser.add_argument("--latency-only", action="store_true", help="measure only RSS idle and the latency")
    parser.add_argument("--keep-peers", action="store_true", help="leave the peers running")
    args = parser.parse_args()
    if not shutil.which("kcat"):
        sys.exit("kcat is not installed (scripts/install-deps.sh installs it)")
    Bench(args).run()


if __name__ == "__main__":
    main()
