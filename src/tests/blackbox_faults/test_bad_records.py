"""Records that are wrong in one way among good ones: none of them may hold
up, or lose, the good records around it."""
import datetime

from faults import db_text, event_message, iso, ms, position_message, publish_until_delivered, utc_now, wait_for


def start_live(scene, config, topic):
    """Starts the connector without a stored timestamp and waits until live
    positions reach the topic."""
    process = scene.run(config)
    base = utc_now() - datetime.timedelta(seconds=30)
    publish_until_delivered(scene.bus, topic,
                            lambda i: (position_message(f"probe-{i}", ms(base, i)), f"probe-{i}"))
    return process


def write_and_publish(scene, rows):
    """The locating system: the rows of (mac, ts) into the table, then on the bus."""
    scene.database.insert_positions(rows)
    for mac, ts in rows:
        scene.bus.publish("$pos", position_message(mac, ts))


def test_an_oversized_record_is_dropped_and_the_good_ones_arrive(scene):
    positions = scene.topic("pos", "mac")
    process = start_live(scene, scene.config(positions=positions, max_storage_size=1000), positions)

    now = utc_now()
    before = [(f"good-{i}", ms(now, i)) for i in range(10)]
    after = [(f"good-{i}", ms(now, i + 1)) for i in range(10, 20)]
    write_and_publish(scene, before)
    # Over the Kafka client's largest message (1 MB by default); no table
    # column of the locating system holds it, so it exists on the bus only.
    scene.bus.publish("$pos", position_message("oversized", ms(now, 10), {"type": "x" * 1_100_000}))
    write_and_publish(scene, after)

    scene.account(positions, [mac for mac, _ in before + after], timeout=30)
    assert positions.count("oversized") == 0
    # Its drop is told, naming the record by its topic and timestamp.
    scene.debug.wait_until(lambda line: positions.name in line and iso(ms(now, 10)) in line, timeout=5,
                           description="the dropped record's topic and timestamp")
    # Live delivery goes on after it.
    write_and_publish(scene, [("later", utc_now())])
    scene.account(positions, ["later"], timeout=15)
    scene.stop(process)


def test_a_position_stamped_in_2100_is_delivered_without_hiding_later_rows(scene):
    positions = scene.topic("pos", "mac")
    config = scene.config(positions=positions)
    process = start_live(scene, config, positions)

    now = utc_now()
    current = [(f"now-{i}", ms(now, i)) for i in range(20)]
    future = ("future", datetime.datetime(2100, 1, 1))
    write_and_publish(scene, current[:10] + [future] + current[10:])
    scene.account(positions, [mac for mac, _ in current] + ["future"], timeout=30)

    # The stored timestamp follows the current records, never the future one.
    last = iso(current[-1][1])
    stored = wait_for(lambda: (scene.checkpoint(positions) or "") >= last and scene.checkpoint(positions), 15,
                      f"the stored timestamp reaching {last}")
    assert stored < "2100", f"the stored timestamp moved to {stored}"
    scene.stop(process)

    # Rows written while the connector is down come back from the database.
    down = [(f"down-{i}", ms(utc_now(), i)) for i in range(10)]
    scene.database.insert_positions(down)
    process = scene.run(config)
    scene.account(positions, [mac for mac, _ in current + down] + ["future"], timeout=60)
    scene.stop(process)


def test_an_event_row_with_a_zero_date_does_not_stop_the_recovery(scene):
    events = scene.topic("ev", "object_uid")
    now = utc_now()
    scene.set_checkpoint(events, now - datetime.timedelta(seconds=60))
    rows = []
    for i in range(30):
        created = now - datetime.timedelta(seconds=50 - i)
        ts = "0000-00-00 00:00:00.000" if i == 15 else db_text(created - datetime.timedelta(seconds=1))
        rows.append((f"ev-{i}", ts, created))
    # The locating system's server accepts zero dates (MariaDB's default mode
    # refuses them).
    scene.database.insert_events(rows, sql_mode="")
    process = scene.run(scene.config(events=events))

    scene.account(events, [uid for uid, _, _ in rows if uid != "ev-15"], timeout=60)
    # The recovery ends and live delivery follows.
    publish_until_delivered(scene.bus, events,
                            lambda i: (event_message(f"live-{i}", utc_now(), utc_now()), f"live-{i}"),
                            channel="#event")
    scene.stop(process)
