#!/usr/bin/python3
"""Waits until a Kafka broker answers a metadata request.

usage: kafka_ready.py <bootstrap> <seconds> [pid]

Exits 0 once the broker lists itself in the cluster metadata, 1 when the time
is over or the process <pid> (the broker) has exited.
"""
import os
import sys
import time

from confluent_kafka.admin import AdminClient


def alive(pid):
    """Whether the process lives (a zombie that awaits reaping does not)."""
    if pid is None:
        return True
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def main():
    bootstrap = sys.argv[1]
    limit = float(sys.argv[2])
    pid = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    deadline = time.monotonic() + limit
    # Level 0 keeps librdkafka's connection errors out of the output while the broker starts.
    admin = AdminClient({"bootstrap.servers": bootstrap, "log_level": 0,
                         "socket.connection.setup.timeout.ms": 3000})
    last_error = "no answer"
    while True:
        if not alive(pid):
            print(f"kafka_ready: the broker process {pid} has exited", file=sys.stderr)
            return 1
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            print(f"kafka_ready: no metadata from {bootstrap} within {limit:g} s: {last_error}",
                  file=sys.stderr)
            return 1
        try:
            metadata = admin.list_topics(timeout=min(5.0, max(remaining, 0.5)))
            if metadata.brokers:
                print(f"kafka_ready: {bootstrap} answers, brokers {sorted(metadata.brokers)}")
                return 0
            last_error = "metadata without brokers"
        except Exception as error:  # KafkaException while the broker starts
            last_error = str(error)
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
