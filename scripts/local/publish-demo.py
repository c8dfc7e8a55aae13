#!/usr/bin/python3
"""Feeds the connector of the local run (scripts/run-local.sh) from the bus
side: binds a ZeroMQ PUB socket at the bus endpoint that the connector
subscribes to and sends, once a second, a "notify" message that adds a demo
tag to the site context, a position of each demo tag (that one included) and
one proximity event, in the bus's own format.

Positions are delivered only for tags or sublocations that the site context
knows: the demo tags and sublocations that scripts/local/site_server.py
serves from scripts/local/demo, and the tag that the "notify" message adds.
The records arrive in the Kafka topics "positions" and "events"; read them
with kcat (see the README).

A frame is the channel, a blank and one JSON object, for example:

    $pos {"tk_uid":"demo-tk-forklift-1","ts":"2026-12-17T09:00:00.000Z","data":{...}}

Nothing is sent before the connector has subscribed: the publisher waits up
to --wait seconds for its first subscription (and then briefly for the other
channels, naming those that nobody takes), and exits with status 1 when none
comes, or when the connector goes away while it sends and does not come back
within --wait seconds.

usage: publish-demo.py [--endpoint tcp://127.0.0.1:20006] [--count N] [--interval S] [--wait S]
       (the default endpoint follows KELVANE_LOCAL_PORT_BASE, as run-local.sh does)
"""
import argparse
import datetime
import json
import os
import sys
import time

import zmq

CHANNELS = ("#notify", "$pos", "#event")
# After the first subscription, how long the others may take: the connector
# subscribes to each channel as the part that reads it starts.
OTHER_CHANNELS_WAIT = 2.0

TAGS = [
    # (trackable uid, sublocation uid, tag MAC address)
    ("demo-tk-forklift-1", "demo-sl-hall-a", "00:11:22:33:44:01"),
    ("demo-tk-worker-1", "demo-sl-hall-a", "00:11:22:33:44:02"),
    # Added by the "notify" message below; unknown to the site server.
    ("demo-tk-worker-2", "demo-sl-yard", "00:11:22:33:44:03"),
]


def iso(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def notify_message(moment: datetime.datetime) -> dict:
    """A trackable object created on the site: the connector adds it to its context."""
    seconds = int(moment.timestamp())
    return {"object": "TRACKABLE_OBJECT", "action": "created", "ts": seconds,
            "ms": int(moment.timestamp() * 1000) - seconds * 1000,
            "plist": {"uid": "demo-tk-worker-2", "name": "Worker 2", "type": "person", "category": "worker",
                      "project_uid": "demo-project", "company_uid": "demo-company", "default_height": 120,
                      "tag_config": {"stationary": False}, "updated_at": iso(moment)}}


def position_message(tag, moment: datetime.datetime, step: int) -> dict:
    tk_uid, sl_uid, mac = tag
    return {"tk_uid": tk_uid, "ts": iso(moment),
            "data": {"x": 1000 + 25 * step, "y": 2000 - 10 * step, "z": 150, "sl_uid": sl_uid, "mac": mac,
                     "type": "uwb", "er": 12, "slvr_mode": "2d", "inactive": False, "fom": 90}}


def event_message(moment: datetime.datetime) -> dict:
    """A proximity event between the forklift and a worker ("pws": the only
    type the connector takes)."""
    return {"type": "pws", "obj_uid": "demo-tk-forklift-1", "obj_name": "Forklift 1",
            "mac_address": TAGS[0][2], "project_uid": "demo-project", "ts": iso(moment), "created_at": iso(moment),
            "data": {"contact_uid": "demo-tk-worker-1", "contact_name": "Worker 1", "contact_mac": TAGS[1][2],
                     "minimal_distance": 180, "severity_level": 2, "duration": 3}}


class Subscriptions:
    """The prefixes that subscribers hold at an XPUB socket, from the
    (un)subscription messages it receives."""

    def __init__(self, bus):
        self._bus = bus
        self.prefixes = set()

    def read(self, timeout: float) -> None:
        """Takes in what arrives within ``timeout`` seconds (0: what is there)."""
        while self._bus.poll(max(int(timeout * 1000), 0), zmq.POLLIN):
            frame = self._bus.recv()
            if frame[:1] == b"\x01":
                self.prefixes.add(frame[1:])
            elif frame[:1] == b"\x00":
                self.prefixes.discard(frame[1:])
            timeout = 0

    def missing(self):
        """The channels that no subscription takes."""
        return [channel for channel in CHANNELS
                if not any(channel.encode().startswith(prefix) for prefix in self.prefixes)]

    def wait(self, timeout: float, what) -> None:
        """Reads until ``what`` holds or ``timeout`` seconds are over."""
        deadline = time.monotonic() + timeout
        while not what() and time.monotonic() < deadline:
            self.read(deadline - time.monotonic())


def main():
    base = int(os.environ.get("KELVANE_LOCAL_PORT_BASE", "20000"))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--endpoint", default=f"tcp://127.0.0.1:{base + 6}",
                        help="bus endpoint to bind (zmq_message_bus.output_port of the connector)")
    parser.add_argument("--count", type=int, default=10, help="rounds to send (0: until Ctrl-C)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between rounds")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to wait for the connector to subscribe (default 10)")
    options = parser.parse_args()

    context = zmq.Context()
    # An XPUB socket publishes as a PUB socket does, and also hands over the
    # subscriptions it receives: they tell whether anyone listens.
    bus = context.socket(zmq.XPUB)
    bus.setsockopt(zmq.LINGER, 1000)
    try:
        bus.bind(options.endpoint)
    except zmq.ZMQError as error:
        sys.exit(f"publish-demo: cannot bind {options.endpoint}: {error} (does another publisher run?)")

    def send(channel: str, message: dict) -> None:
        frame = channel + " " + json.dumps(message, separators=(",", ":"))
        bus.send(frame.encode())
        print(frame, flush=True)

    # A subscriber misses what is sent before its subscription has reached
    # this socket.
    print(f"publish-demo: bound {options.endpoint}; waiting for the connector to subscribe", file=sys.stderr)
    subscriptions = Subscriptions(bus)
    status = 0
    try:
        subscriptions.wait(options.wait, lambda: subscriptions.prefixes)
        if not subscriptions.prefixes:
            print(f"publish-demo: no subscriber connected to {options.endpoint} within {options.wait:g} s; "
                  "is the connector running (scripts/run-local.sh) with this bus endpoint?", file=sys.stderr)
            return 1
        subscriptions.wait(OTHER_CHANNELS_WAIT, lambda: not subscriptions.missing())
        if subscriptions.missing():
            print(f"publish-demo: nobody subscribed to {', '.join(subscriptions.missing())}; "
                  "those messages go nowhere", file=sys.stderr)
        step = 0
        while options.count == 0 or step < options.count:
            subscriptions.read(0)
            if not subscriptions.prefixes:
                # A connector that restarts subscribes again within seconds.
                subscriptions.wait(options.wait, lambda: subscriptions.prefixes)
            if not subscriptions.prefixes:
                print(f"publish-demo: the connector went away from {options.endpoint} after {step} rounds "
                      f"and did not subscribe again within {options.wait:g} s", file=sys.stderr)
                status = 1
                break
            moment = now()
            # Again in every round: a connector that subscribed late, or
            # restarted, still learns the tag (a repeated "created" replaces it).
            send("#notify", notify_message(moment))
            for tag in TAGS:
                send("$pos", position_message(tag, moment, step))
            send("#event", event_message(moment))
            step += 1
            time.sleep(options.interval)
    except KeyboardInterrupt:
        pass
    finally:
        bus.close()
        context.term()
    return status


if __name__ == "__main__":
    sys.exit(main())
