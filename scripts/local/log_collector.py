#!/usr/bin/python3
"""The log collector of the local run: binds a ZeroMQ PULL socket where the
connector's debug socket connects (`system.debug_port`) and appends every
record it receives, one a line, to a file.

Without a collector the connector's records for it are simply dropped, but
each stop of the connector waits for the socket's linger (5 s) first.

With --ready FILE the collector writes its pid into FILE once it is bound:
a caller that waits for the file knows that the endpoint is its own.

usage: log_collector.py --port PORT --output FILE [--host 127.0.0.1] [--ready FILE]
"""
import argparse
import os
import signal
import sys
from pathlib import Path

import zmq


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--output", type=Path, required=True, help="file the records are appended to")
    parser.add_argument("--ready", type=Path, default=None,
                        help="file to write the pid into once the socket is bound")
    options = parser.parse_args()

    stop = False

    def request_stop(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    context = zmq.Context()
    sock = context.socket(zmq.PULL)
    sock.setsockopt(zmq.LINGER, 0)
    endpoint = f"tcp://{options.host}:{options.port}"
    try:
        sock.bind(endpoint)
    except zmq.ZMQError as error:
        sys.exit(f"log collector: cannot bind {endpoint}: {error}")
    sys.stderr.write(f"log collector: {endpoint} -> {options.output}\n")
    if options.ready is not None:
        options.ready.write_text(f"{os.getpid()}\n")

    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    with open(options.output, "a", encoding="utf-8") as out:
        while not stop:
            try:
                if not poller.poll(200):
                    continue
            except zmq.ZMQError:
                continue  # interrupted by a signal
            while True:
                try:
                    frame = sock.recv(zmq.NOBLOCK)
                except zmq.Again:
                    break
                out.write(frame.decode("utf-8", errors="replace") + "\n")
            out.flush()
    sock.close()
    context.term()


if __name__ == "__main__":
    main()
