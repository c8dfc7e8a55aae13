#!/usr/bin/python3
"""A minimal site server for running kelvane locally.

Serves the site context lists that the connector loads over HTTP:

    GET /api/private/track_obj/     {"trackableObjects": [...]}
    GET /api/private/sublocations/  {"sublocations": [...]}
    GET any other path              []

The lists come from track_obj.json and sublocations.json (a JSON array of
objects each) in the --data directory, by default the demo objects in
scripts/local/demo, which scripts/local/publish-demo.py sends positions of;
a file that is missing gives an empty list. The files are read at every
request, so an edit shows at the connector's next reload.

With --ready FILE the server writes its pid into FILE once it listens: a
caller that waits for the file knows that the port is its own and not a
stranger's.

usage: site_server.py [--host 127.0.0.1] [--port 20005] [--data DIR] [--ready FILE]
"""
import argparse
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

LISTS = {
    "/api/private/track_obj": ("trackableObjects", "track_obj.json"),
    "/api/private/sublocations": ("sublocations", "sublocations.json"),
}


def make_handler(data_dir):
    class Handler(BaseHTTPRequestHandler):
        server_version = "kelvane-local-site-server"

        def do_GET(self):
            path = self.path.split("?", 1)[0].rstrip("/")
            if path in LISTS:
                member, file_name = LISTS[path]
                items = []
                if (data_dir / file_name).is_file():
                    items = json.loads((data_dir / file_name).read_text())
                body = {member: items}
            else:
                body = []
            payload = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, fmt, *args):
            sys.stderr.write("site server: " + (fmt % args) + "\n")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=20005)
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent / "demo",
                        help="directory with track_obj.json and sublocations.json (default: the demo objects)")
    parser.add_argument("--ready", type=Path, default=None,
                        help="file to write the pid into once the server listens")
    options = parser.parse_args()
    try:
        server = ThreadingHTTPServer((options.host, options.port), make_handler(options.data))
    except OSError as error:
        sys.exit(f"site server: cannot listen on {options.host}:{options.port}: {error.strerror}")
    sys.stderr.write(f"site server: serving {options.data} on http://{options.host}:{options.port}\n")
    if options.ready is not None:
        options.ready.write_text(f"{os.getpid()}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
