#!/usr/bin/env python3
"""A small HTTP proxy that answers CONNECT, for tests that reach a stand-in server the way a
person behind a company proxy reaches the real one.

  connect_proxy.py --map HOST:PORT=127.0.0.1:PORT [--map ...] [--port-file FILE] [--log FILE]

Each CONNECT to a mapped HOST:PORT is tunnelled to its local address; anything else is refused
with 403 (the proxy is no way out to the network). Each CONNECT target is appended to --log, one
line each. The listening port goes to --port-file (or standard output).
"""

import argparse
import os
import select
import socket
import socketserver
import threading


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
            if len(head) > 65536:
                return
        head, _, rest = head.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n")[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        target = parts[1]
        server = self.server
        with server.lock:
            if server.log:
                with open(server.log, "a") as f:
                    f.write(target + "\n")
        if target not in server.mapping:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        host, port = server.mapping[target]
        try:
            upstream = socket.create_connection((host, port))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        relay(client, upstream)


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [])
            for s in readable:
                data = s.recv(1 << 18)
                other = b if s is a else a
                if not data:
                    # Pass the end on, and let the other direction drain.
                    try:
                        other.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    sockets.remove(s)
                    if not sockets:
                        return
                    continue
                other.sendall(data)
            if len(sockets) < 2 and not readable:
                return
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.close()
            except OSError:
                pass


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--map", action="append", default=[])
    args = parser.parse_args()
    proxy = Proxy(("127.0.0.1", args.port), Handler)
    proxy.lock = threading.Lock()
    proxy.log = args.log
    proxy.mapping = {}
    for m in args.map:
        target, local = m.split("=", 1)
        host, port = local.rsplit(":", 1)
        proxy.mapping[target] = (host, int(port))
    port = proxy.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(args.port_file + ".tmp", args.port_file)
    else:
        print(port, flush=True)
    proxy.serve_forever()


if __name__ == "__main__":
    main()
