#!/usr/bin/python3
"""A minimal site server for running kelvane locally.

Serves the site context lists that the connector loads over HTTP:

    GET /api/private/track_obj/     {"trackableObjects": [...]}
    GET /api/private/sublocations/  {"sublocations": [...]}
    GET any other path              404

The lists come from track_obj.json and sublocations.json (a JSON array of
objects each) in the --data directory, by default the demo objects in
scripts/local/demo, which scripts/local/publish-demo.py sends positions of;
a file that is missing gives an empty list. The files are read at every
request, so an edit shows at the connector's next reload.

With --ready FILE the server writes its pid into FILE once it listens: a
caller that waits for the file knows that the port is its own and not a
stranger's. SIGTERM or SIGINT stops it.

usage: site_server.py [--host 127.0.0.1] [--port 20005] [--data DIR] [--ready FILE]
"""
import argparse
import json
import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "peers"))
from peer_helpers import SiteServer  # noqa: E402


def file_list(path):
    """A function giving the JSON array in the file as it is now ([] when it is missing)."""
    return lambda: json.loads(path.read_text()) if path.is_file() else []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=20005)
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent / "demo",
                        help="directory with track_obj.json and sublocations.json (default: the demo objects)")
    parser.add_argument("--ready", type=Path, default=None,
                        help="file to write the pid into once the server listens")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server = SiteServer(file_list(options.data / "track_obj.json"), file_list(options.data / "sublocations.json"),
                            port=options.port, host=options.host,
                            log=lambda line: sys.stderr.write(f"site server: {line}\n"))
    except OSError as error:
        sys.exit(f"site server: cannot listen on {options.host}:{options.port}: {error.strerror}")
    sys.stderr.write(f"site server: serving {options.data} on {server.url}\n")
    if options.ready is not None:
        options.ready.write_text(f"{os.getpid()}\n")
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()


if __name__ == "__main__":
    main()
