#!/usr/bin/env python3
"""A development stand-in for the panel's controller.

Answers POST /api/agent/v1/lve/report over HTTPS with a desired state read
from a file, records every request it gets, and can be told to misbehave
(fixed status or body, delay, failing first requests, client certificates
required, only old TLS). Used by the client tests, the demo and the
end-to-end tests.

  devcontroller.py --listen 127.0.0.1:0 --port-file FILE --cert-dir DIR
                   [--desired FILE] [--record-dir DIR] [--status N]
                   [--body TEXT] [--delay SECONDS] [--fail-first N]
                   [--require-client-cert] [--tls-max 1.1] [--record-raw]
                   [--mode-file FILE]

Certificates are made in --cert-dir when missing (openssl CLI): ca.pem and
ca.key, server.pem and server.key for 127.0.0.1 and localhost, client.pem and
client.key signed by the same CA. The bound port is written to --port-file
once the server listens. Each request is recorded as NNNNNN.json (from
000001) in --record-dir: {"headers": {...}, "body": <JSON body, or the raw
text when it is not JSON>}; with --record-raw the body's bytes as received
go beside it to NNNNNN.body as well. Runs until SIGTERM or SIGINT.

With --mode-file the file's first word, read at each request, says how it
is answered (a missing or empty file is "ok"): "ok" as usual, "500" with
HTTP 500, "hang" held for 120 s before the usual answer (past any client's
time-out), "close" with the connection closed and no answer, "garbage" with
HTTP 200 and a body that is not JSON. The record then says which: its
"mode" key.
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import warnings

REPORT_PATH = "/api/agent/v1/lve/report"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(d):
    """CA, server and client certificates (EC P-256: quick to make)."""
    os.makedirs(d, exist_ok=True)
    p = lambda n: os.path.join(d, n)
    if all(os.path.exists(p(n)) for n in ("ca.pem", "server.pem", "server.key", "client.pem", "client.key")):
        return
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3650",
            "-subj", "/CN=varnholt dev CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth"),
                      ("client", "extendedKeyUsage=clientAuth")):
        extfile = p(name + ".ext")
        with open(extfile, "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + ext + "\n")
        openssl("req", *key, "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p(name + ".pem"), "-days", "3650", "-extfile", extfile)
        os.remove(p(name + ".csr"))
        os.remove(extfile)


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.cert_dir, "server.pem"), os.path.join(args.cert_dir, "server.key"))
    if args.require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(args.cert_dir, "ca.pem"))
    if args.tls_max == "1.1":
        # OpenSSL 3 offers TLS 1.0/1.1 only at security level 0; offering
        # them is the point here, so Python's warning is noise.
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    elif args.tls_max:
        sys.exit("devcontroller: --tls-max supports only 1.1")
    return ctx


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.count = 0  # requests seen, guarded by lock

    def next_number(self):
        with self.lock:
            self.count += 1
            return self.count

    def mode(self):
        if not self.args.mode_file:
            return None
        try:
            with open(self.args.mode_file) as f:
                words = f.read().split()
        except OSError:
            words = []
        return words[0] if words else "ok"

    def record(self, n, headers, body, mode=None):
        d = self.args.record_dir
        if not d:
            return
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        merged = {}
        for name, value in headers.items():
            merged[name] = merged[name] + ", " + value if name in merged else value
        path = os.path.join(d, "%06d.json" % n)
        if self.args.record_raw:
            with open(path[:-len(".json")] + ".body", "wb") as f:
                f.write(body)
        rec = {"headers": merged, "body": parsed}
        if mode is not None:
            rec["mode"] = mode
        with open(path + ".tmp", "w") as f:
            json.dump(rec, f)
        os.rename(path + ".tmp", path)

    def answer(self, n, path):
        a = self.args
        if path != REPORT_PATH:
            return 404, b"not found\n"
        if n <= a.fail_first:
            return 503, b"controller unavailable\n"
        body = b"null"
        if a.body is not None:
            body = a.body.encode()
        elif a.desired:
            with open(a.desired, "rb") as f:
                body = f.read()
        return (a.status if a.status is not None else 200), body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        st = self.server.state
        n = st.next_number()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        mode = st.mode()
        st.record(n, self.headers, body, mode)
        if st.args.delay:
            time.sleep(st.args.delay)
        if mode == "close":
            self.close_connection = True
            self.connection.close()
            return
        if mode == "hang":
            time.sleep(120)
        try:
            code, out = st.answer(n, self.path)
        except OSError as e:
            code, out = 500, ("devcontroller: %s\n" % e).encode()
        if mode == "500":
            code, out = 500, b"internal error\n"
        elif mode == "garbage":
            code, out = 200, b"<html>\x00\xff not json"
        if code in (204, 304):
            out = b""
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, fmt, *args):
        # The client's port shows whether connections are reused.
        sys.stderr.write("devcontroller: %s:%d %s\n" % (self.client_address[0], self.client_address[1], fmt % args))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, addr, state, ctx):
        self.state = state
        self.ctx = ctx
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a slow or
        # failing client never holds up the accept loop.
        try:
            conn = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("devcontroller: handshake with %s failed: %s\n" % (client_address[0], e))
            return
        try:
            super().finish_request(conn, client_address)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def write_port(path, port):
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(path + ".tmp", path)


def watch_parent():
    """Ends the controller when whoever started it is gone: a test that
    crashed must not leave a server holding its runner's output open."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(1)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description="development controller")
    ap.add_argument("--listen", required=True, help="HOST:PORT, port 0 picks a free one")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--desired", help="file whose content answers each report (re-read every time)")
    ap.add_argument("--record-dir")
    ap.add_argument("--status", type=int)
    ap.add_argument("--body")
    ap.add_argument("--delay", type=float, default=0)
    ap.add_argument("--fail-first", type=int, default=0)
    ap.add_argument("--require-client-cert", action="store_true")
    ap.add_argument("--tls-max")
    ap.add_argument("--record-raw", action="store_true")
    ap.add_argument("--mode-file", help="file naming how each request is answered: ok, 500, hang, close, garbage")
    args = ap.parse_args()

    host, _, port = args.listen.rpartition(":")
    make_certs(args.cert_dir)
    if args.record_dir:
        os.makedirs(args.record_dir, exist_ok=True)
    try:
        ctx = tls_context(args)
    except ssl.SSLError as e:
        sys.exit("devcontroller: cannot set up TLS: %s" % e)
    server = Server((host, int(port)), State(args), ctx)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    watch_parent()
    write_port(args.port_file, server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
