#!/usr/bin/python3
"""How fast the connector recovers from the database, as an operator would see it.

Starts Redis, MariaDB and a single-node Kafka broker through
scripts/peers/peer.sh (ports from --port-base on, data under <build>/bench-peers),
a site server on a thread, and the real kelvane binary of a Release build tree.
Then:

1. fills positions_raw (the local schema, with its index on ts) with --rows
   positions, two a millisecond as a site of 2,000 positions/s writes them,
   all in the past, by INSERT ... SELECT from MariaDB's sequence engine; on the
   way, at a sixth of the rows and at all of them, one page of the recovery
   (10,000 rows from the recovery's start) is planned (EXPLAIN) and timed
   through the mariadb client with its bounds written as the connector writes
   them ('YYYY-MM-DD HH:MM:SS.mmm') and, for comparison, in the ISO form with
   the letters T and Z, which the server cannot turn into a DATETIME when it
   plans the query, so that it reads the whole table for every page;
2. for each live rate in --live-rates (0 and 2,000 positions/s by default):
   a fresh topic whose records carry the broker's append time, the Redis key
   of that topic set to the time of the row --recover rows before the end of
   the table, and a fresh kelvane, which starts in recovery and reads back
   every row from that instant on (the instant itself included). With a live rate, the native publisher
   (bench/bus_publisher.cpp) sends positions on the bus meanwhile and as many
   rows a second are written to the table, as the locating system does.
   Every record is read back from the topic with kcat: the recovered ones are
   counted against the rows the table holds in the range (none may be missing
   or twice), and the rate is the count over the broker's append times of the
   first and last of them. The time a page takes is the time from the
   reader's request to its result on the connector's debug socket (the query,
   the decoding and the hand-back to the main loop).

This is a benchmark, not a test: it asserts nothing and prints what it
measured. Build first:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \\
        -DKELVANE_BUILD_BENCHMARKS=ON
    cmake --build build/bench --target kelvane bus_publisher
    python3 bench/recovery_throughput.py --build build/bench

The peers are stopped at the end unless --keep-peers is given.
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e_throughput import (PROBE_RECORDS, REPO, SUBLOCATIONS, TRACKABLES, BenchPeers, DebugSink, Kelvane,  # noqa: E402
                            SiteServer, create_topic, delete_topic, high_watermark, log)

PAGE = 10000
# The connector waits this long in recovery before it reads the database.
RECOVERY_WAIT = 10.0
# Rows of the filled table come two a millisecond and end this long ago.
TABLE_END_AGO = datetime.timedelta(minutes=5)


def iso(instant):
    """The connector's text of an instant (as it stores it in Redis)."""
    return instant.strftime("%Y-%m-%dT%H:%M:%S.") + f"{instant.microsecond // 1000:03d}Z"


def sql_time(instant):
    return instant.strftime("%Y-%m-%d %H:%M:%S.") + f"{instant.microsecond // 1000:03d}"


class Database:
    """The bench's own statements, as root over the server's socket."""

    def __init__(self, peers):
        self.command = ["mariadb", "--no-defaults", "-S", str(peers.dir / "mariadb" / "sock"), "-uroot",
                        "--batch", "--skip-column-names", peers.database]

    def run(self, sql):
        return subprocess.run(self.command, input=sql, capture_output=True, text=True, check=True).stdout

    def scalar(self, sql):
        return self.run(sql).strip()

    def writer(self):
        """A client that runs what is written to its input, one statement a line."""
        return subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)


POSITION_COLUMNS = "x, y, z, ts, area_uid, type, mac_address, trackable_uid, project_uid, slvr_mode, inactive, fom"


def fill(db, first, last, table_start):
    """Rows first..last (1-based, inclusive): row n at table_start + (n - 1) div 2 milliseconds."""
    db.run(f"""
        INSERT INTO positions_raw ({POSITION_COLUMNS})
        SELECT seq % 1000, seq % 777, 1, '{sql_time(table_start)}' + INTERVAL ((seq - 1) DIV 2) * 1000 MICROSECOND,
               'sl-bench', 'uwb', CONCAT('rec-', seq), 'tk-bench', 'proj-bench', NULL, 0, 1
        FROM seq_{first}_to_{last};
    """)


def row_time(table_start, n):
    return table_start + datetime.timedelta(milliseconds=(n - 1) // 2)


def page_query(bound_from, bound_to, explain=False):
    """The reader's positions page, with the bounds as given (for the comparison of the two forms)."""
    return (("EXPLAIN " if explain else "")
            + "SELECT x, y, z, ts, area_uid, type, mac_address as mac, trackable_uid, project_uid, slvr_mode, "
              "inactive, fom FROM positions_raw "
              f"WHERE ts > '{bound_from}' and ts < '{bound_to}' ORDER BY ts LIMIT {PAGE};\n")


def compare_bound_forms(db, rows, start, end):
    for name, low, high in (("'YYYY-MM-DD HH:MM:SS.mmm' (the connector's)", sql_time(start), sql_time(end)),
                            ("'YYYY-MM-DDTHH:MM:SS.mmmZ' (the old form)", iso(start), iso(end))):
        plan = db.run(page_query(low, high, explain=True)).split("\t")
        # id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
        times = []
        for _ in range(3):
            started = time.monotonic()
            fetched = db.run(page_query(low, high)).count("\n")
            times.append(time.monotonic() - started)
        log(f"  {rows:>9,} rows, bounds {name}: plan type {plan[3]}, key {plan[5]}, "
            f"{plan[9].strip()}; one page of {fetched} rows: {statistics.median(times) * 1000:,.0f} ms "
            f"(median of 3, mariadb client included)")


class PageSink(DebugSink):
    """The debug socket, and the times of the positions reader's requests and
    results, from the records' own times (milliseconds)."""

    REQUEST = b"db_reader_positions_impl::start_reading: "
    # The reader's result scope names its file and line, then "(read_done)".
    RESULT_FILE = b"db_reader_positions_impl.cpp:"
    RESULT = b"(read_done)"
    TIME = re.compile(rb"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")

    def __init__(self, port):
        # ("request" or "result", the record's time), in the order logged.
        self.marks = []
        super().__init__(port)

    def take(self, record):
        if self.REQUEST in record:
            kind = "request"
        elif self.RESULT in record and self.RESULT_FILE in record:
            kind = "result"
        else:
            return
        match = self.TIME.search(record)
        if match:
            logged = datetime.datetime.strptime(match.group(1).decode(), "%Y-%m-%d %H:%M:%S.%f")
            self.marks.append((kind, logged))

    def page_times(self, since):
        """Seconds from each read to its result, of the reads logged after
        `since` (a naive UTC datetime). The data manager asks the reader after
        every confirmed record, and the reader refuses while a read runs: the
        read of a result is the first request after the result before it."""
        times = []
        pending = None
        for kind, logged in self.marks:
            if logged < since:
                continue
            if kind == "request" and pending is None:
                pending = logged
            elif kind == "result" and pending is not None:
                times.append((logged - pending).total_seconds())
                pending = None
        return times


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.binary = str(self.build / "src" / "kelvane")
        self.publisher = str(self.build / "bench" / "bus_publisher")
        self.port = args.port_base + 10
        self.workdir = Path(tempfile.mkdtemp(prefix="kelvane-recovery-bench-"))
        self.peers = BenchPeers(Path(args.peers_dir).resolve() if args.peers_dir else self.build / "bench-peers",
                                args.port_base)
        self.db = None
        self.site = None
        self.debug = None
        self.table_start = None

    def next_port(self):
        self.port += 1
        return self.port

    def fill_table(self):
        rows = self.args.rows
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.table_start = now - TABLE_END_AGO - datetime.timedelta(milliseconds=rows // 2)
        self.db.run("TRUNCATE TABLE positions_raw;")
        log(f"filling positions_raw with {rows:,} rows, recovering the last {self.args.recover:,}; "
            "one page of the recovery:")
        filled = 0
        for target in (rows // 6, rows):
            started = time.monotonic()
            fill(self.db, filled + 1, target, self.table_start)
            self.db.run("ANALYZE TABLE positions_raw;")
            log(f"  ({target - filled:,} rows written in {time.monotonic() - started:.1f} s)")
            filled = target
            # The recovery's first page, at the same distance from the end of
            # the table whatever its size.
            start = row_time(self.table_start, filled - self.args.recover)
            compare_bound_forms(self.db, filled, start, now)

    def run_recovery(self, live_rate):
        args = self.args
        topic = f"bench-recovery-{live_rate}-{uuid.uuid4().hex[:8]}"
        create_topic(self.peers.bootstrap, topic, {"message.timestamp.type": "LogAppendTime"})
        key_time = row_time(self.table_start, args.rows - args.recover)
        subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.peers.redis_port), "-n", "12", "SET",
                        f"kafka:{topic}", iso(key_time)], check=True, stdout=subprocess.DEVNULL)
        # The live rows of an earlier run are not part of this one's range.
        self.db.run("DELETE FROM positions_raw WHERE mac_address LIKE 'dblive-%';")
        bus = f"tcp://127.0.0.1:{self.next_port()}"
        started = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        kelvane = Kelvane(self.binary, self.workdir, self.peers, self.site.url, self.debug.endpoint, bus, topic)
        publisher = writer = None
        stop_writing = threading.Event()
        try:
            if live_rate:
                count = int(live_rate * args.live_seconds)
                publisher = subprocess.Popen([self.publisher, bus, str(live_rate), str(count), "live", "0"],
                                             stdout=subprocess.PIPE, text=True)
                writer = threading.Thread(target=self.write_live_rows, args=(live_rate, stop_writing), daemon=True)
                writer.start()
            # The range begins with the key's own instant: the connector reads
            # it again, as not every record of that instant may have been
            # delivered. Recovered once the topic holds every row of the range
            # (and stops growing with no live rate).
            expected = int(self.db.scalar(f"SELECT COUNT(*) FROM positions_raw WHERE ts >= '{sql_time(key_time)}' "
                                          "AND mac_address LIKE 'rec-%';"))
            deadline = time.monotonic() + args.limit
            last, last_change = -1, time.monotonic()
            while time.monotonic() < deadline:
                if kelvane.process.poll() is not None:
                    raise RuntimeError(f"kelvane exited with {kelvane.process.returncode}; see "
                                       f"{kelvane.output.name}")
                count = high_watermark(self.peers.bootstrap, topic) - PROBE_RECORDS
                if count != last:
                    last, last_change = count, time.monotonic()
                if not live_rate and count >= expected and time.monotonic() - last_change > 2.0:
                    break
                if live_rate and publisher.poll() is not None and time.monotonic() - last_change > 3.0:
                    break
                time.sleep(0.2)
            stop_writing.set()
            if writer:
                writer.join(10)
            sent = publisher.communicate(timeout=60)[0].strip() if publisher else ""
            records = self.read_times(topic)
        finally:
            stop_writing.set()
            if publisher and publisher.poll() is None:
                publisher.kill()
                publisher.wait()
            kelvane.stop()
            delete_topic(self.peers.bootstrap, topic)

        recovered = records.get("rec", [])
        unique = len({mac for mac, _ in recovered})
        appended = sorted(t for _, t in recovered)
        span = (appended[-1] - appended[0]) / 1000 if len(appended) > 1 else 0.0
        rate = len(appended) / span if span else 0.0
        pages = self.debug.page_times(started)
        log(f"live {live_rate:>5}/s: recovered {len(recovered):,} records ({unique:,} unique) of the "
            f"{expected:,} rows of the range -> {'complete' if unique == expected == len(recovered) else 'NOT complete'}")
        log(f"              {rate:,.0f} rows/s ({span:.2f} s from the first recovered record to the last; the "
            f"recovery began {RECOVERY_WAIT:.0f} s after the start, as the connector waits)")
        if pages:
            log(f"              a page (request to result, {len(pages)} pages measured): median "
                f"{statistics.median(pages) * 1000:,.0f} ms, max {max(pages) * 1000:,.0f} ms")
        if live_rate:
            live = records.get("live", [])
            db_live = records.get("dblive", [])
            log(f"              live: {sent}; {len(live):,} live records delivered (those older than the merge "
                f"time are left to the database by design), {len(db_live):,} of the rows written meanwhile "
                "recovered from the database")
        return rate

    def write_live_rows(self, rate, stop):
        """Rows at the live rate, written a tenth of a second at a time, as the locating system writes them."""
        writer = self.db.writer()
        n = 0
        try:
            next_batch = time.monotonic()
            while not stop.is_set():
                batch = rate // 10
                now = sql_time(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None))
                values = ",".join(f"(1, 2, 1, '{now}', 'sl-bench', 'uwb', 'dblive-{n + i}', 'tk-bench', "
                                  "'proj-bench', NULL, 0, 1)" for i in range(batch))
                writer.stdin.write(f"INSERT INTO positions_raw ({POSITION_COLUMNS}) VALUES {values};\n")
                writer.stdin.flush()
                n += batch
                next_batch += 0.1
                time.sleep(max(0.0, next_batch - time.monotonic()))
        finally:
            writer.stdin.close()
            writer.wait(30)

    def read_times(self, topic):
        """The records of the topic by the prefix of their "mac": (mac, broker append time in ms) each."""
        output = subprocess.run(["kcat", "-C", "-b", self.peers.bootstrap, "-t", topic, "-o", str(PROBE_RECORDS),
                                 "-e", "-q", "-f", "%T %s\n"], capture_output=True, check=True).stdout
        records = {}
        pattern = re.compile(rb'^(\d+) .*"mac":"([a-z]+)-(\d+)"')
        for line in output.splitlines():
            match = pattern.match(line)
            if match:
                records.setdefault(match.group(2).decode(), []).append((match.group(3), int(match.group(1))))
        return records

    def run(self):
        args = self.args
        log(f"kelvane: {self.binary}; peers from port {args.port_base}; work files in {self.workdir}")
        self.peers.start_all()
        self.db = Database(self.peers)
        self.site = SiteServer(TRACKABLES, SUBLOCATIONS)
        self.debug = PageSink(self.next_port())
        try:
            self.fill_table()
            for live_rate in args.live_rates:
                self.run_recovery(live_rate)
        finally:
            self.debug.close()
            self.site.close()
            if not args.keep_peers:
                self.peers.stop_quietly()
            shutil.rmtree(self.workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build" / "bench"), help="Release build tree")
    parser.add_argument("--port-base", type=int, default=int(os.environ.get("KELVANE_BENCH_PORT_BASE", 22800)))
    parser.add_argument("--rows", type=int, default=3000000, help="rows of the table")
    parser.add_argument("--recover", type=int, default=200000, help="rows the recovery reads back")
    parser.add_argument("--live-rates", type=lambda text: [int(r) for r in text.split(",")], default=[0, 2000],
                        help="comma-separated live rates (positions/s) during the recovery")
    parser.add_argument("--live-seconds", type=float, default=40.0, help="publishing time of a live rate")
    parser.add_argument("--limit", type=float, default=600.0, help="seconds a recovery may take at most")
    parser.add_argument("--peers-dir", help="where the peers keep their files (default <build>/bench-peers)")
    parser.add_argument("--keep-peers", action="store_true", help="leave the peers running")
    args = parser.parse_args()
    if not shutil.which("kcat"):
        sys.exit("kcat is not installed (scripts/install-deps.sh installs it)")
    Bench(args).run()


if __name__ == "__main__":
    main()
