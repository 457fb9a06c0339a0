#!/usr/bin/env python3
"""Controllers that misbehave on purpose, for the fault tests.

  hostile_controller.py --mode MODE --port-file FILE --cert-dir DIR [--target URL]
  hostile_controller.py --make-certs --cert-dir DIR

Modes:
  silent    accepts TCP connections and never sends or reads a byte
  drip      completes TLS, reads the request, then sends a 200 answer one
            byte a second
  flood     completes TLS, reads the request, then sends a 200 answer with a
            body of 100 MiB (well-formed JSON, so only its size is at fault)
  redirect  completes TLS, reads the request, then answers 302 with a
            Location on --target

Certificates are the dev controller's (made in --cert-dir when missing). The
bound port on 127.0.0.1 is written to --port-file once listening. Runs until
SIGTERM.
"""

import argparse
import os
import signal
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import devcontroller  # noqa: E402

FLOOD_BYTES = 100 << 20


def read_request(conn):
    """Reads the headers and the body of one request."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        body += chunk


def drip(conn):
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull"
    for i in range(len(answer)):
        conn.sendall(answer[i:i + 1])
        time.sleep(1)


def flood(conn):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % FLOOD_BYTES
    conn.sendall(head)
    opening = b'{"enabled":true,"pad":"'
    closing = b'"}'
    conn.sendall(opening)
    left = FLOOD_BYTES - len(opening) - len(closing)
    block = b"a" * (1 << 20)
    while left > 0:
        n = min(left, len(block))
        conn.sendall(block[:n])
        left -= n
    conn.sendall(closing)


def redirect(conn, target):
    body = b"moved"
    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n%s"
                 % (target.encode(), len(body), body))


def serve(raw, args, tls):
    held = []
    try:
        if args.mode == "silent":
            held.append(raw)  # keep it open, say nothing
            while True:
                time.sleep(3600)
        conn = tls.wrap_socket(raw, server_side=True)
        read_request(conn)
        if args.mode == "drip":
            drip(conn)
        elif args.mode == "flood":
            flood(conn)
        else:
            redirect(conn, args.target)
        conn.close()
    except (OSError, ssl.SSLError):
        pass  # the client gave up: that is the point


def main():
    ap = argparse.ArgumentParser(description="misbehaving controller")
    ap.add_argument("--mode", choices=["silent", "drip", "flood", "redirect"])
    ap.add_argument("--port-file")
    ap.add_argument("--cert-dir", required=True)
    ap.add_argument("--target", default="")
    ap.add_argument("--make-certs", action="store_true")
    args = ap.parse_args()
    devcontroller.make_certs(args.cert_dir)
    if args.make_certs:
        return
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(args.cert_dir, "server.pem"), os.path.join(args.cert_dir, "server.key"))
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    devcontroller.write_port(args.port_file, lsn.getsockname()[1])
    while True:
        raw, _ = lsn.accept()
        threading.Thread(target=serve, args=(raw, args, tls), daemon=True).start()


if __name__ == "__main__":
    main()
