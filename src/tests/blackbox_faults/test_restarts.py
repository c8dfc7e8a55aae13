"""The connector ended under way (killed, or stopped between records of one
millisecond) and started again: what it had not delivered comes back from
the database."""
import datetime
import signal
import time

from faults import (NORMAL_MODE, Feed, iso, ms, position_message, publish_until_delivered, utc_now, wait_for,
                    wait_for_live_delivery)


def kill(process):
    process.send_signal(signal.SIGKILL)
    assert process.wait(10) == -signal.SIGKILL


def test_kill_under_load_and_restart_loses_no_row(scene):
    # 2,000 positions a second, four tags per millisecond, on three partitions,
    # so that deliveries are confirmed out of order: each record goes to a
    # partition of its own choosing (the client otherwise sends records without
    # a key to one partition for a while).
    positions = scene.topic("pos", "mac", partitions=3)
    scene.set_checkpoint(positions, utc_now() - datetime.timedelta(seconds=1))
    config = scene.config(positions=positions, max_storage_size=50000)
    config["kafka_broker"]["sticky.partitioning.linger.ms"] = "0"
    feed = Feed(scene.bus, scene.database, "k9", rate=2000, tags_per_ms=4).start()
    try:
        process = scene.run(config)
        wait_for_live_delivery(scene, 0)
        scene.note("live delivery")
        time.sleep(5)

        # Killed in live delivery, down for 5 s.
        kill(process)
        written_before = feed.count()
        time.sleep(5)
        down = feed.count() - written_before

        # Killed again while it recovers those rows from the database, with
        # thousands of records on their way to the three partitions.
        mark = len(scene.debug.messages)
        process = scene.run(config)
        scene.debug.wait_for("Start reading", timeout=60, start=mark)
        time.sleep(1.5)
        recovering = not any(NORMAL_MODE in line for line in scene.debug.messages[mark:])
        kill(process)
        scene.note(f"killed {'in the middle of' if recovering else 'after'} the recovery")

        mark = len(scene.debug.messages)
        process = scene.run(config)
        try:
            wait_for_live_delivery(scene, mark, timeout=300)
        except AssertionError:
            # Whether the recovery is slow or stuck.
            before = positions.total
            time.sleep(10)
            scene.note(f"no live delivery: {positions.total} records on the topic, {positions.total - before} "
                       f"of them in the last 10 s, {feed.count()} rows written")
            raise
        scene.note("live delivery after the restarts")
        time.sleep(5)
    finally:
        written = feed.stop()
    scene.note(f"{len(written)} rows written, {down} of them while the connector was down; "
               f"{feed.db_failures} failed inserts")
    scene.account(positions, written, timeout=120)
    scene.stop(process)


def test_rows_sharing_the_stored_millisecond_are_not_lost_on_restart(scene):
    positions = scene.topic("pos", "mac")
    config = scene.config(positions=positions)
    process = scene.run(config)
    base = utc_now() - datetime.timedelta(seconds=30)
    publish_until_delivered(scene.bus, positions,
                            lambda i: (position_message(f"probe-{i}", ms(base, i)), f"probe-{i}"))

    # Four tags in one millisecond, all in the table; two of them are on the
    # bus and delivered, and their millisecond becomes the stored timestamp.
    instant = utc_now() - datetime.timedelta(seconds=5)
    shared = [(f"same-{i}", instant) for i in range(4)]
    scene.database.insert_positions(shared)
    for mac, ts in shared[:2]:
        scene.bus.publish("$pos", position_message(mac, ts))
    scene.account(positions, ["same-0", "same-1"], timeout=30)
    wait_for(lambda: scene.checkpoint(positions) == iso(instant), 15,
             f"the stored timestamp becoming {iso(instant)} (it is {scene.checkpoint(positions)})")
    scene.stop(process)

    down = [(f"down-{i}", ms(utc_now(), i)) for i in range(10)]
    scene.database.insert_positions(down)
    process = scene.run(config)
    scene.account(positions, [mac for mac, _ in shared + down], timeout=60)
    scene.stop(process)
