"""A throwaway HTTPS server for the web-service tests, listening on 127.0.0.1 only.

Prints "PORT <n>" on its first line once it accepts connections, then serves until it is
terminated. Replies come from the --replies JSON file, an object that maps the first path
segment of a request ("/case1/..." -> "case1") to {"status": int, "body": text,
"headers": {name: value}}; "{port}" in a header value becomes the server's port. An unknown
segment gets 404. A reply {"stall": true} never answers: the request is read and recorded, then
the connection stays open and silent until the server is terminated. A reply with "parts", a
list of [text, count] pairs, has as its body each text repeated count times, one after the
other, written out as it is made (so a reply of any size costs the server no memory). Every
request is appended to the --record file as one JSON line: {"method", "path", "headers",
"body"}.
"""
import argparse
import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--replies", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    with open(args.replies, encoding="utf-8") as f:
        replies = json.load(f)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _serve(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            key = self.path.split("/")[1] if self.path.count("/") >= 1 else ""
            reply = replies.get(key, {"status": 404, "body": "no such case"})
            if reply.get("stall"):
                threading.Event().wait()
            parts = [(text.encode("utf-8"), count) for text, count in reply.get("parts", [])]
            if not parts:
                parts = [(reply.get("body", "").encode("utf-8"), 1)]
            self.send_response(reply.get("status", 200))
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value.replace("{port}", str(self.server.server_port)))
            self.send_header("Content-Length", str(sum(len(t) * n for t, n in parts)))
            self.end_headers()
            try:
                for text, count in parts:
                    per_block = max(1, 65536 // max(1, len(text)))
                    while count > 0:
                        n = min(count, per_block)
                        self.wfile.write(text * n)
                        count -= n
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # the client stopped reading

        do_GET = _serve
        do_POST = _serve

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
