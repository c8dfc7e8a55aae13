#!/usr/bin/python3
"""End-to-end throughput of the connector, measured as a user would see it.

Starts Redis, MariaDB and a single-node Kafka broker through
scripts/peers/peer.sh (ports from --port-base on, data under <build>/bench-peers),
a site server on a thread, and the real kelvane binary of a Release build tree.
Then:

1. RSS of the idle connector (initialized, nothing published);
2. for each rate in --rates: a fresh kelvane on a fresh topic, the native
   publisher (bench/bus_publisher.cpp) sends --seconds seconds of positions at
   that rate, every record is read back from the topic with kcat and counted;
   a rate is loss-free when every record arrived exactly once; the rising
   rates stop after the first two lossy ones;
3. kcat producing the records of the fastest run to a fresh topic on the same
   broker: its rate and the connector's ratio to it;
4. latency bus to consumer at 5,000 positions/s (p50, p90, p99, max), from the
   send time each message carries to the time a native consumer
   (bench/latency_consumer.cpp) reads the record;
5. RSS with a full live storage: a connector whose broker cannot be reached
   is sent more positions than its storage holds (max_storage_size 100000).

This is a benchmark, not a test: it asserts nothing and prints what it
measured. Build first:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF
    cmake --build build/bench --target kelvane bus_publisher latency_consumer
    python3 bench/e2e_throughput.py --build build/bench

The peers are stopped at the end unless --keep-peers is given.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import zmq
from confluent_kafka import Consumer, TopicPartition
from confluent_kafka.admin import AdminClient, NewTopic

REPO = Path(__file__).resolve().parent.parent
PEER_SH = REPO / "scripts" / "peers" / "peer.sh"
SCHEMA = REPO / "scripts" / "local" / "schema.sql"
STORAGE_SIZE = 100000

TRACKABLES = [{"uid": "tk-bench", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-bench",
               "company_uid": "comp-bench"}]
SUBLOCATIONS = [{"uid": "sl-bench", "updated_at": "2024-05-01T12:00:00.000Z", "project_uid": "proj-sl",
                 "company_uid": "comp-sl"}]


def log(text):
    print(text, flush=True)


# ------------------------------------------------------------------ peers

class Peers:
    def __init__(self, directory, base):
        self.dir = directory
        self.redis_port = base
        self.mariadb_port = base + 1
        self.kafka_port = base + 2
        self.kafka_controller_port = base + 3
        self.bootstrap = f"127.0.0.1:{self.kafka_port}"
        self.db_user = "kelvane_bench"
        # Made once and kept (readable by its owner only): a MariaDB kept
        # running from an earlier run still knows the user by it.
        directory.mkdir(parents=True, exist_ok=True)
        password_file = directory / "db-password"
        if not password_file.exists():
            descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(descriptor, "w") as out:
                out.write(uuid.uuid4().hex)
        self.db_password = password_file.read_text().strip()
        self.database = "kelvane_bench"
        self.started = []

    def _peer(self, *args, env=None):
        subprocess.run(["bash", str(PEER_SH), *map(str, args)], check=True, env=env,
                       stdout=subprocess.DEVNULL if not os.environ.get("BENCH_VERBOSE") else None)

    def start(self):
        env = dict(os.environ, KELVANE_TEST_MARIADB_DATABASE=self.database, KELVANE_TEST_MARIADB_USER=self.db_user,
                   KELVANE_TEST_MARIADB_PASSWORD=self.db_password)
        self._peer("start", "redis", self.dir / "redis", self.redis_port)
        self.started.append("redis")
        self._peer("start", "mariadb", self.dir / "mariadb", self.mariadb_port, env=env)
        self.started.append("mariadb")
        self._peer("start", "kafka", self.dir / "kafka", self.kafka_port, self.kafka_controller_port)
        self.started.append("kafka")
        subprocess.run(["mariadb", "--no-defaults", "-S", str(self.dir / "mariadb" / "sock"), "-uroot",
                        self.database], stdin=open(SCHEMA), check=True)

    def stop(self):
        for peer in reversed(self.started):
            try:
                self._peer("stop", peer, self.dir / peer)
            except subprocess.CalledProcessError as error:
                log(f"stopping {peer} failed: {error}")
        self.started.clear()


class SiteServer:
    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                answers = {"/api/private/track_obj/": {"trackableObjects": TRACKABLES},
                           "/api/private/sublocations/": {"sublocations": SUBLOCATIONS}}
                body = json.dumps(answers.get(self.path, [])).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class DebugSink:
    """The connector's debug socket: a PULL socket that drains every record."""

    def __init__(self, port):
        self.endpoint = f"tcp://127.0.0.1:{port}"
        self.count = 0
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
                    self._socket.recv(zmq.NOBLOCK)
                    self.count += 1
                except zmq.Again:
                    break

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

def create_topic(bootstrap, name):
    admin = AdminClient({"bootstrap.servers": bootstrap})
    for future in admin.create_topics([NewTopic(name, num_partitions=1, replication_factor=1)]).values():
        future.result(30)


def high_watermark(bootstrap, topic):
    consumer = Consumer({"bootstrap.servers": bootstrap, "group.id": "bench-watermark"})
    try:
        return consumer.get_watermark_offsets(TopicPartition(topic, 0), timeout=10)[1]
    finally:
        consumer.close()


def wait_for_records(bootstrap, topic, expected, settle=4.0, limit=120.0):
    """Waits until the topic holds the expected count or stops growing; gives
    the count and the seconds until the last record arrived."""
    started = time.monotonic()
    deadline = started + limit
    last, last_change = -1, started
    while time.monotonic() < deadline:
        count = high_watermark(bootstrap, topic)
        if count != last:
            last, last_change = count, time.monotonic()
        if count >= expected:
            return count, last_change - started
        if time.monotonic() - last_change > settle:
            break
        time.sleep(0.1)
    return last, last_change - started


def read_topic(bootstrap, topic, path):
    """Every record of the topic, one per line, into the file (kcat)."""
    with open(path, "wb") as out:
        subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q", "-D", "\n"],
                       stdout=out, check=True)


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
        self.peers = Peers(Path(args.peers_dir).resolve() if args.peers_dir else self.build / "bench-peers",
                           args.port_base)
        self.site = None
        self.debug = None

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
        kelvane, bus = self.start_kelvane(topic)
        count = int(rate * self.args.seconds)
        tag = f"r{rate}"
        try:
            sent = self.publish(bus, rate, count, tag)
            arrived, drain = wait_for_records(self.peers.bootstrap, topic, count)
            path = self.workdir / f"{topic}.records"
            read_topic(self.peers.bootstrap, topic, path)
            total, unique = count_unique(path, tag)
        finally:
            kelvane.stop()
        # Kept up: the last record arrived soon after the last message was
        # sent, not from a backlog that the receive queue held.
        lossless = unique == count
        kept_up = drain <= self.args.max_drain
        log(f"rate {rate:>7}/s: {sent}; topic holds {arrived}, read back {total}, unique {unique} of {count}, "
            f"last record {drain:.1f} s after the last message"
            f" -> {'LOSS' if not lossless else 'loss-free' if kept_up else 'loss-free but behind'}")
        lossless = lossless and kept_up
        return lossless, path, count

    def kcat_rate(self, records_path, count):
        topic = f"bench-kcat-{uuid.uuid4().hex[:8]}"
        create_topic(self.peers.bootstrap, topic)
        started = time.monotonic()
        subprocess.run(["kcat", "-P", "-b", self.peers.bootstrap, "-t", topic, "-l", str(records_path)], check=True)
        elapsed = time.monotonic() - started
        arrived, _ = wait_for_records(self.peers.bootstrap, topic, count, settle=2.0, limit=30.0)
        return arrived / elapsed

    def latency(self, rate=5000, seconds=5):
        topic = f"bench-latency-{uuid.uuid4().hex[:8]}"
        create_topic(self.peers.bootstrap, topic)
        count = rate * seconds
        # A native consumer, reading from before the first record: a consumer
        # that lags would add its own delay.
        consumer = subprocess.Popen([self.latency_consumer, self.peers.bootstrap, topic, str(count), "90"],
                                    stdout=subprocess.PIPE, text=True)
        consumer.stdout.readline()
        kelvane, bus = self.start_kelvane(topic)
        try:
            # The producer's first connection to the broker is not what is measured.
            self.publish(bus, rate, count, "lat", warm_up_ms=3000)
            output, _ = consumer.communicate(timeout=120)
        finally:
            if consumer.poll() is None:
                consumer.kill()
            kelvane.stop()
        words = output.split()
        if len(words) < 12:
            return None
        return int(words[1]), float(words[3]), float(words[5]), float(words[7]), float(words[9]), float(words[11])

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
        self.peers.start()
        self.site = SiteServer()
        self.debug = DebugSink(self.next_port())
        try:
            topic = f"bench-idle-{uuid.uuid4().hex[:8]}"
            kelvane, _ = self.start_kelvane(topic)
            idle_rss = kelvane.rss_kib()
            kelvane.stop()
            log(f"RSS idle: {idle_rss / 1024:.1f} MiB")

            best, best_path, best_count, losses = 0, None, 0, 0
            for rate in [] if args.latency_only else args.rates:
                lossless, path, count = self.run_rate(rate)
                if lossless:
                    best, best_path, best_count = rate, path, count
                else:
                    losses += 1
                    if losses >= 2:
                        break

            kcat = self.kcat_rate(best_path, best_count) if best_path else 0.0
            latency = self.latency()
            full_rss = 0 if args.latency_only else self.rss_full_storage()

            log("")
            log(f"highest loss-free rate:     {best}/s ({args.seconds:g} s per rate)")
            log(f"kcat producing the records: {kcat:,.0f}/s")
            log(f"ratio connector / kcat:     {best / kcat if kcat else 0:.2f}")
            if latency:
                n, p50, p90, p99, worst, least = latency
                log(f"latency at 5,000/s ({n} records): p50 {p50:.1f} ms, p90 {p90:.1f} ms, p99 {p99:.1f} ms, "
                    f"max {worst:.1f} ms, min {least:.1f} ms")
            log(f"RSS idle: {idle_rss / 1024:.1f} MiB; with a full live storage of {STORAGE_SIZE} records: "
                f"{full_rss / 1024:.1f} MiB")
            log(f"debug socket records drained: {self.debug.count}")
        finally:
            self.debug.close()
            self.site.close()
            if not args.keep_peers:
                self.peers.stop()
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
