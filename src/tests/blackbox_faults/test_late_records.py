"""Records stamped before the moment they are published, as a location engine
publishes its solutions: the stored timestamp must never pass one that is
still on its way, whether the connector stops, is killed or cannot write to
Redis for a while."""
import datetime
import re
import signal
import time

from faults import NORMAL_MODE, Feed, iso, ms, position_message, publish_until_delivered, utc_now, wait_for, \
    wait_for_live_delivery

# The connector's lateness lines: the first late record's at once, then at
# most one line an interval of 10 s with the late records since the last line.
LATE_INTERVAL_S = 10
LATE_FIRST = re.compile(r"Record stamped (\S+) arrived \d+ ms after its stamp, later than "
                        r"'system\.max_record_delay_ms' \(2000 ms\) allows: a stop or a crash now may lose records "
                        r"this late$")
LATE_COUNT = re.compile(r"(\d+) records? arrived later than 'system\.max_record_delay_ms' \(2000 ms\) allows since "
                        r"the last such line; the last one, stamped \S+, arrived \d+ ms after its stamp: a stop or a "
                        r"crash now may lose records this late$")
# A debug message: "&<logger> <date> <time> <text>".
DEBUG_TIME = re.compile(r"^\S+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ")


def late_lines(scene):
    return [line for line in scene.debug.messages if "later than 'system.max_record_delay_ms'" in line]


def late_records_told(lines):
    """The late records the lines tell of: one for a first line, the count of
    the others."""
    counts = [LATE_COUNT.search(line) for line in lines]
    return sum(int(count.group(1)) if count else 1 for count in counts)


def test_late_stamped_records_survive_stops_and_kills_under_load(scene):
    # 2,000 positions a second, five tags per millisecond, on three partitions
    # so that confirms come back out of order. Each millisecond is stamped up
    # to 8 s before it is published, every lateness as likely as another, and
    # the allowed record delay is 10 s. Each row is in the table before it is
    # on the bus, so a late stamp is a late row, and the feed goes on while
    # the connector is down. A recovery must not read a stretch of the table
    # that rows within the delay may still reach and then drop their live
    # copies as read back: at every restart some rows stamped shortly before
    # the merge timestamp come 5 to 8 s late.
    positions = scene.topic("pos", "mac", partitions=3)
    # Before the earliest stamp of the first rows.
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=10))
    config = scene.config(positions=positions, max_storage_size=50000)
    config["system"]["max_record_delay_ms"] = 10_000
    config["kafka_broker"]["sticky.partitioning.linger.ms"] = "0"
    feed = Feed(scene.bus, scene.database, "late", rate=2000, tags_per_ms=5, lateness_ms=8000).start()
    try:
        process = scene.run(config)
        wait_for_live_delivery(scene, 0)
        scene.note("live delivery")
        for cycle, (name, sig) in enumerate((("SIGTERM", signal.SIGTERM), ("kill -9", signal.SIGKILL),
                                             ("SIGTERM", signal.SIGTERM), ("kill -9", signal.SIGKILL))):
            time.sleep(2.5)
            if sig == signal.SIGTERM:
                scene.stop(process)
            else:
                process.send_signal(signal.SIGKILL)
                assert process.wait(10) == -signal.SIGKILL
            scene.note(f"cycle {cycle + 1}: {name}, stored {scene.checkpoint(positions)}")
            time.sleep(3)
            mark = len(scene.debug.messages)
            process = scene.run(config)
            # With a 10 s delay a recovery delivers live records again about
            # 15 s after it starts: the merge timestamp lies 5 s ahead, and
            # the table is read up to it once the clock has passed it by the
            # delay.
            wait_for_live_delivery(scene, mark)
            scene.note(f"cycle {cycle + 1}: live delivery again")
        time.sleep(2.5)
    finally:
        written = feed.stop()
    scene.note(f"{len(written)} rows written; {feed.db_failures} failed inserts")
    # The duplicates are reported: a restart sends again about the allowed
    # record delay of records (here 10 s, up to 20,000 records), and at a kill
    # what was on its way to Kafka.
    scene.account(positions, written, timeout=120)
    scene.stop(process)


def test_a_live_queue_shorter_than_the_record_delay_keeps_the_recovery_going_and_says_so(scene):
    # 2,000 positions a second into a live queue of 8,000 (its critical level
    # 3.6 s of records) under a record delay of 10 s, from a start with a
    # stored timestamp. The table is read up to a merge timestamp only once
    # the clock has passed it by the delay, and every overflow moves the merge
    # timestamp on before that: the recovery reads the table behind the clock
    # for as long as the rate lasts, says why once, and hands back when the
    # feed stops. Nothing may be lost meanwhile.
    positions = scene.topic("pos", "mac")
    # Before the earliest stamp of the first rows.
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=1))
    config = scene.config(positions=positions, max_storage_size=8000)
    config["system"]["max_record_delay_ms"] = 10_000
    feed = Feed(scene.bus, scene.database, "short", rate=2000).start()
    try:
        process = scene.run(config)
        scene.debug.wait_for("The recovery cannot hand back to the live bus", timeout=30)
        time.sleep(5)
        assert not any(NORMAL_MODE in message for message in scene.debug.messages)
    finally:
        written = feed.stop()
    wait_for_live_delivery(scene, 0, timeout=60)
    lines = [message for message in scene.debug.messages if "The recovery cannot hand back" in message]
    assert len(lines) == 1, lines
    assert "('system.max_storage_size' 8000 records)" in lines[0], lines
    assert "('system.max_record_delay_ms' 10000 ms)" in lines[0], lines
    scene.account(positions, written, timeout=120)
    scene.stop(process)


def test_a_failed_move_back_reaches_redis_once_it_answers_again(scene):
    positions = scene.topic("pos", "mac")
    began = time.monotonic()
    process = scene.run(scene.config(positions=positions))
    # Stamped a minute back: the allowed record delay does not hold the stored
    # timestamp back, it follows the records alone.
    base = utc_now() - datetime.timedelta(seconds=60)
    sent = publish_until_delivered(scene.bus, positions,
                                   lambda i: (position_message(f"probe-{i}", ms(base, i)), f"probe-{i}"))
    first, second, late = ms(base, 10_000), ms(base, 20_000), ms(base, 5_000)
    scene.bus.publish("$pos", position_message("first", first))
    scene.account(positions, ["first"], timeout=30)
    wait_for(lambda: scene.checkpoint(positions) == iso(first), 15,
             f"the stored timestamp becoming {iso(first)}")

    scene.peers.freeze("redis")
    scene.note("Redis frozen")
    try:
        # Delivered: its write times out, and the connector takes the
        # connection for lost.
        scene.bus.publish("$pos", position_message("second", second))
        scene.account(positions, ["second"], timeout=30)
        time.sleep(1)
        # Kafka held: the late record stays on its way, and the stored
        # timestamp has to move back before it. That write fails too.
        scene.peers.freeze("kafka")
        scene.note("broker frozen")
        try:
            scene.bus.publish("$pos", position_message("late", late))
            time.sleep(2)
        finally:
            scene.peers.thaw("redis")
        scene.note("Redis resumed")
        # Nothing else is written meanwhile: the failed write is tried again
        # by itself (the Redis client opens a lost connection again after at
        # most 5 s).
        wait_for(lambda: scene.checkpoint(positions) == iso(late), 15,
                 f"the stored timestamp moving back to {iso(late)} (it is {scene.checkpoint(positions)})")
    finally:
        scene.peers.thaw("kafka")
    scene.note("broker resumed")
    scene.account(positions, ["late"], timeout=60)
    wait_for(lambda: scene.checkpoint(positions) == iso(second), 15,
             f"the stored timestamp going forward to {iso(second)} again")
    # Every record here came far later than the allowed delay (2 s): the
    # probes that reached the connector (those published before it had
    # subscribed did not; the others are on the topic), then "first",
    # "second" and "late". Those not yet told when it stops are told then.
    probes = [f"probe-{i}" for i in range(sent)]
    arrived = [i for i in range(sent) if positions.count(probes[i])]
    late_records = len(arrived) + 3
    scene.note(f"{sent} probes published, {len(arrived)} arrived: {late_records} late records")
    scene.stop(process)
    elapsed = time.monotonic() - began
    lines = late_lines(scene)
    # The first late record at once, in the words of old; then at most one
    # line an interval, and one at the stop, counting every late record.
    opening = LATE_FIRST.search(lines[0])
    assert opening and opening.group(1) == iso(ms(base, arrived[0])), lines
    assert all(LATE_FIRST.search(line) or LATE_COUNT.search(line) for line in lines), lines
    assert late_records_told(lines) == late_records, (late_records, lines)
    assert len(lines) <= elapsed / LATE_INTERVAL_S + 2, (elapsed, lines)
    times = [datetime.datetime.strptime(DEBUG_TIME.match(line).group(1), "%Y-%m-%d %H:%M:%S.%f") for line in lines]
    # The stop's line, if any, is the last and may come sooner.
    gaps = [(later - earlier).total_seconds() for earlier, later in zip(times[:-1], times[1:-1])]
    # A timer never fires early; the log's wall clock may be slewed a little.
    assert all(gap >= LATE_INTERVAL_S - 0.05 for gap in gaps), (gaps, lines)
