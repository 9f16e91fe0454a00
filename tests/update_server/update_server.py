"""A loopback HTTPS server standing in for the update endpoint, for the updater's tests.

    python3 update_server.py --cert CERT --key KEY --routes ROUTES.json --record RECORD --port-file FILE

ROUTES.json maps a path to what it answers:
    {"/latest.json": {"status": 200, "body": "...", "headers": {"Content-Type": "application/json"}},
     "/installer":   {"status": 200, "body_file": "/path/to/bytes", "truncate": 100, "delay": 2.0,
                      "chunk_delay": 0.5, "redirect": "http://..."}}
`truncate` sends the full Content-Length but only that many bytes, then closes; `delay` waits before
the head; `chunk_delay` waits between 64 KiB pieces; `redirect` answers 302 with that Location.
Every request is appended to RECORD as one JSON line: {"path", "headers"}. The routes file is read
again for every request, so a test can change the answers while the server runs. The server binds
127.0.0.1 only and writes its port to FILE once it listens.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            with lock, open(args.record, "a", encoding="utf-8") as record:
                record.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
            with open(args.routes, encoding="utf-8") as f:
                route = json.load(f).get(self.path.split("?")[0])
            if route is None:
                route = {"status": 404, "body": "not found"}
            time.sleep(route.get("delay", 0))
            if "redirect" in route:
                self.send_response(302)
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            sent = body[: route["truncate"]] if "truncate" in route else body
            step = 64 * 1024
            for i in range(0, len(sent), step):
                self.wfile.write(sent[i : i + step])
                self.wfile.flush()
                time.sleep(route.get("chunk_delay", 0))
            if "truncate" in route:
                self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
