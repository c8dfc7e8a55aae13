#!/usr/bin/python3
"""A minimal site server for running kelvane locally.

Serves the site context lists that the connector loads over HTTP:

    GET /api/private/track_obj/     {"trackableObjects": [...]}
    GET /api/private/sublocations/  {"sublocations": [...]}
    GET any other path              []

The lists are empty unless --data names a directory holding
track_obj.json and/or sublocations.json (a JSON array of objects each).

usage: site_server.py [--host 127.0.0.1] [--port 20005] [--data DIR]
"""
import argparse
import json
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
                if data_dir is not None and (data_dir / file_name).is_file():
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
    parser.add_argument("--data", type=Path, default=None,
                        help="directory with track_obj.json and sublocations.json")
    options = parser.parse_args()
    server = ThreadingHTTPServer((options.host, options.port), make_handler(options.data))
    sys.stderr.write(f"site server: serving on http://{options.host}:{options.port}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
