"""Peers that freeze, stop or restart while the connector runs under load:
it keeps running, and every row written reaches Kafka."""
import datetime
import signal
import time

from faults import Feed, ms, position_message, publish_until_delivered, utc_now, wait_for, \
    wait_for_live_delivery


def test_broker_frozen_for_a_minute_under_load(scene):
    positions = scene.topic("pos", "mac", partitions=3)
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=1))
    # 2.5 s of positions fill the live storage: the freeze overflows it.
    config = scene.config(positions=positions, max_storage_size=5000)
    feed = Feed(scene.bus, scene.database, "fz", rate=2000, tags_per_ms=4).start()
    try:
        process = scene.run(config)
        wait_for_live_delivery(scene)
        time.sleep(5)
        scene.peers.freeze("kafka")
        scene.note("broker frozen")
        try:
            time.sleep(60)
        finally:
            scene.peers.thaw("kafka")
        mark = len(scene.debug.messages)
        scene.note("broker resumed")
        assert process.running(), process.describe()
        scene.debug.wait_for("overflow! Waiting for kafka!", timeout=1)
        time.sleep(10)
    finally:
        written = feed.stop()
    scene.note(f"{len(written)} rows written")
    wait_for_live_delivery(scene, mark, timeout=240)
    scene.note("live delivery again")
    scene.account(positions, written, timeout=180)
    scene.stop(process)


def test_database_stopped_in_the_middle_of_a_recovery_of_200000_rows(scene):
    positions = scene.topic("pos", "mac")
    first = utc_now() - datetime.timedelta(seconds=110)
    stored = [(f"old-{i}", ms(first, i // 2)) for i in range(200_000)]
    scene.database.insert_positions(stored)
    scene.set_checkpoint(positions, first - datetime.timedelta(seconds=1))
    scene.note("200000 rows in the table")
    # Live positions go on meanwhile; the live storage holds them all.
    feed = Feed(scene.bus, scene.database, "live", rate=200, tags_per_ms=2).start()
    try:
        process = scene.run(scene.config(positions=positions, max_storage_size=100000))
        wait_for(lambda: positions.total >= 30_000, 120, "30000 recovered records")
        scene.peers.stop("mariadb")
        delivered = positions.total
        scene.note(f"database stopped after {delivered} records")
        assert delivered < 150_000, "the recovery was (nearly) over before the database stopped"
        time.sleep(15)
        scene.peers.start("mariadb", keep_database=True)
        scene.note("database back")
        assert process.running(), process.describe()
        wait_for_live_delivery(scene, timeout=240)
        scene.note("live delivery")
        time.sleep(5)
    finally:
        written = feed.stop()
    scene.note(f"{feed.db_failures} inserts of live rows waited for the database")
    scene.account(positions, [mac for mac, _ in stored] + written, timeout=180)
    scene.stop(process)


def test_redis_restarted_while_running(scene):
    positions = scene.topic("pos", "mac")
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=1))
    feed = Feed(scene.bus, scene.database, "rr", rate=500, tags_per_ms=1).start()
    try:
        process = scene.run(scene.config(positions=positions))
        wait_for_live_delivery(scene)
        before = scene.checkpoint(positions)
        wait_for(lambda: scene.checkpoint(positions) > before, 15, "the stored timestamp advancing")

        scene.peers.restart("redis")  # comes back empty
        scene.note("Redis restarted")
        again = wait_for(lambda: scene.checkpoint(positions), 30, "the stored timestamp written again")
        wait_for(lambda: scene.checkpoint(positions) > again, 15, "the stored timestamp advancing again")
        assert process.running(), process.describe()
    finally:
        written = feed.stop()
    scene.account(positions, written, timeout=60)
    scene.stop(process)


def test_a_stop_just_after_redis_restarted_empty_stores_the_value(scene):
    # Redis restarts without its data (no persistence, or a failover to an
    # empty replica) under load, and the connector is stopped within a second
    # of Redis answering again: its client may still wait to reconnect after
    # the lost connection, but the stop must store the value all the same.
    # Otherwise the next start finds no stored timestamp, goes straight to
    # normal mode, and the rows written while it was down never come.
    positions = scene.topic("pos", "mac")
    config = scene.config(positions=positions)
    # No stored timestamp yet: the first run starts in normal mode, and the
    # feed begins once a probe has come through, so that every row is
    # published to a connector that listens.
    process = scene.run(config)
    base = utc_now()
    publish_until_delivered(scene.bus, positions,
                            lambda i: (position_message(f"probe-{i}", ms(base, i)), f"probe-{i}"))
    feed = Feed(scene.bus, scene.database, "re", rate=2000, tags_per_ms=5).start()
    try:
        first = wait_for(lambda: scene.checkpoint(positions), 15, "the stored timestamp written")
        wait_for(lambda: scene.checkpoint(positions) > first, 15, "the stored timestamp advancing")
        # A key the connector never writes: gone after the restart if Redis
        # came back empty.
        scene.redis.set("faults:before-the-restart", "1")
        began = time.monotonic()
        scene.peers.restart("redis")
        # SIGTERM at once: Redis has just answered the peer script's PING.
        answering = time.monotonic()
        scene.stop(process)
        ended = time.monotonic()
        # Read as soon as the process has ended: nothing else writes it now.
        stored = scene.checkpoint(positions)
        kept = scene.redis.exists("faults:before-the-restart")
        scene.note(f"Redis restarted in {answering - began:.1f} s; the connector ended {ended - answering:.1f} s "
                   f"after SIGTERM; stored after the stop: {stored}")
        assert not kept, "Redis kept its data over the restart: the test needs it empty"
        time.sleep(5)
        mark = len(scene.debug.messages)
        process = scene.run(config)
        wait_for_live_delivery(scene, mark)
        scene.note("live delivery again")
        time.sleep(2)
    finally:
        written = feed.stop()
    try:
        scene.account(positions, written, timeout=60)
    finally:
        # Reported even when rows are missing: the absent key is their cause.
        assert stored is not None, f"kafka:{positions.name} was not in Redis after the stop"
    scene.stop(process)


def test_redis_frozen_while_running(scene):
    positions = scene.topic("pos", "mac")
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=1))
    config = scene.config(positions=positions)
    feed = Feed(scene.bus, scene.database, "rf", rate=500, tags_per_ms=1).start()
    try:
        process = scene.run(config)
        wait_for_live_delivery(scene)

        scene.peers.freeze("redis")
        frozen = time.monotonic()
        scene.note("Redis frozen")
        try:
            # Delivery goes on: what is published in the first 3 s of the
            # freeze arrives while Redis is still frozen.
            first = feed.count()
            time.sleep(3)
            published = feed.macs_since(first)
            missing = positions.wait_for_all(published, timeout=4)
            assert not missing, f"{len(missing)} of {len(published)} records published while Redis is frozen " \
                                f"did not arrive"
            # And SIGTERM still ends the process.
            process.send_signal(signal.SIGTERM)
            code = process.wait(timeout=5)
            scene.note(f"kelvane ended with {code} while Redis was frozen")
            assert code == 0, process.describe()
            time.sleep(max(0.0, frozen + 10 - time.monotonic()))
        finally:
            scene.peers.thaw("redis")
        scene.note("Redis resumed")

        # What was not delivered (and written while the process was down)
        # comes back from the database.
        mark = len(scene.debug.messages)
        process = scene.run(config)
        wait_for_live_delivery(scene, mark)
        time.sleep(3)
    finally:
        written = feed.stop()
    scene.account(positions, written, timeout=60)
    scene.stop(process)
