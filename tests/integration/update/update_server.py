#!/usr/bin/env python3
"""A local update service for the updater's tests.

Serves HTTPS on 127.0.0.1 with a certificate made at start by openssl (its own CA, trusted only
by the tests that read it), plus a plain-HTTP listener that should never be reached. Answers come
from a routes file the test writes and may rewrite at any time:

  {"/path": {"status": 200, "file": "name-in-dir", "body": "text", "headers": {"K": "V"},
             "location": "https://...", "delay": 1.5, "length": false}}

"endless": true sends a body without end; "announce": N announces N bytes whatever is sent;
"trickle": true sends the body at one byte per second.

A second certificate authority, other-ca.pem, signed nothing the service uses.

Every request is appended to requests.jsonl (listener, path, headers). When ready it writes
ready.json: {"https_port": N, "https_port2": N, "http_port": N, "ca": "path"}; the second HTTPS
port serves the same routes as another origin.

It ends when its standard input closes (the test process went away) or, with --stop-file, when
a file named "stop" appears in DIR or DIR is gone (a test under wine, which cannot hand a native
process a pipe); in any case after an hour.

  update_server.py DIR [--stop-file]
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

DIR = sys.argv[1]
LOG_LOCK = threading.Lock()
LIFETIME = 3600  # seconds: a server left behind by a crashed test ends by itself


# The authorities sign with RSA. Wine's crypt32 (8.x) rejects an ECDSA signature whose r or s
# is shorter than the curve's 32 bytes (about one signature in 128): a chain signed that way
# would fail the Windows client's own check now and then, a fault of the test platform that a
# real Windows does not have. The server's own key stays an EC key for the handshake.
CA_KEY = ("-newkey", "rsa:2048")


def make_certificates():
    ca_key, ca_crt = os.path.join(DIR, "ca.key"), os.path.join(DIR, "ca.pem")
    key, csr, crt = (os.path.join(DIR, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(DIR, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", *CA_KEY, "-nodes", "-days", "2",
        "-subj", "/CN=Updater Test CA", "-keyout", ca_key, "-out", ca_crt,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=localhost",
        "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)
    # A second authority that signed nothing here: a client trusting only it must refuse the
    # server.
    run("openssl", "req", "-x509", *CA_KEY, "-nodes", "-days", "2",
        "-subj", "/CN=Unrelated Test CA", "-keyout", os.path.join(DIR, "other-ca.key"),
        "-out", os.path.join(DIR, "other-ca.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return ca_crt, crt, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "https"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"listener": self.listener, "path": self.path,
                                  "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(os.path.join(DIR, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "no route"})
        if route.get("delay"):
            time.sleep(route["delay"])
        body = route.get("body", "").encode()
        if "file" in route:
            with open(os.path.join(DIR, route["file"]), "rb") as f:
                body = f.read()
        if route.get("endless"):
            # A body that never ends, without an announced length.
            self.send_response(route.get("status", 200))
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            piece = b"x" * (64 * 1024)
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                return
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if "location" in route:
            self.send_header("Location", route["location"])
        if "announce" in route:
            self.send_header("Content-Length", str(route["announce"]))
            self.send_header("Connection", "close")
            self.close_connection = True
        elif route.get("length", True):
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if route.get("trickle"):
            # One byte per second: a server that is alive but never gets anywhere.
            try:
                for b in body:
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        # Sent in pieces so that a download arrives in several chunks.
        for i in range(0, len(body), 64 * 1024):
            self.wfile.write(body[i:i + 64 * 1024])
            self.wfile.flush()


class PlainHandler(Handler):
    listener = "http"


def main():
    ca, crt, key = make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    # The same service on a second port: another origin for redirects.
    https2 = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    https2.socket = context.wrap_socket(https2.socket, server_side=True)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    for server in (https, https2, plain):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ready = os.path.join(DIR, "ready.json")
    with open(ready + ".tmp", "w") as f:
        json.dump({"https_port": https.server_address[1], "https_port2": https2.server_address[1],
                   "http_port": plain.server_address[1], "ca": ca}, f)
    os.rename(ready + ".tmp", ready)
    if "--stop-file" in sys.argv[2:]:
        end = time.monotonic() + LIFETIME
        stop = os.path.join(DIR, "stop")
        while time.monotonic() < end and os.path.isdir(DIR) and not os.path.exists(stop):
            time.sleep(0.1)
        return
    # Ends with the test: stdin closes when the test process goes away.
    closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
    closed.wait(LIFETIME)


if __name__ == "__main__":
    main()
