#!/usr/bin/env python3
"""A local stand-in for the web service, for tests and the demo.

It speaks real HTTPS (with a certificate from make-cert.sh) on one port, and takes orders from
the test on a second, plain-HTTP port bound to 127.0.0.1. Without --service it only serves the
files under --root; with it, it also answers the service's API:

  POST /api/v1/device/code    a device code ({"data": {...}}); approved after --approve-after s
  POST /api/v1/device/token   "authorization_pending" until approved, then {"data": {"access_token"}}
  GET  /api/v1/me             {"data": {"user": {"name", "email"}}} for a live token
  POST /api/v1/logout         ends the token
  GET  /api/v1/sync/          the stored objects' names (JSON); GET /api/v1/sync/NAME the object
  POST /api/v1/sync/NAME      stores the body under NAME, with its content type

The control port (JSON in, JSON out):

  GET  /state                 {"requests": [...], "tokens": [...], "codes": [...]}
  POST /reset                 forgets requests, tokens, codes, overrides and settings
  POST /settings              merges into the settings (see SETTINGS below)
  POST /override              {"method", "path", "times"?, "status"?, "headers"?, "body"?,
                               "json"?, "kind"?: "hang" | "reset" | "big" | "slow" | "stall",
                               "size"?, "seconds"?, "after"?}: the next `times` matching
                               requests (every one when absent) get this answer; "slow" answers
                               as usual after `seconds`; "stall" sends `after` bytes of a body
                               of `size`, then nothing for `seconds`
  POST /approve, /deny        {"user_code"} (or the newest code when absent)
  POST /token                 issues a live token without a sign-in: {"token"}

Ports go to --port-file as {"https": N, "control": M} once both listen.
"""

import argparse
import http.server
import json
import os
import secrets
import socket
import socketserver
import ssl
import struct
import threading
import time

SETTINGS = {
    "approve_after": None,     # seconds until a new code is approved by itself; None: never
    "expires_in": 600,
    "interval": 1,
    "user": {"name": "Ada Lovelace", "email": "ada@example.com"},
    "verification_host": None, # host for verification_uri(_complete); default the Host header
    "device_extra": {},        # members merged into the device-code answer's data
}


class State:
    def __init__(self, prefix):
        self.lock = threading.Lock()
        self.prefix = prefix
        self.reset()

    def reset(self):
        self.requests = []
        self.tokens = {}       # token -> live
        self.codes = []        # {"device_code", "user_code", "created", "approved", "denied", "token"}
        self.overrides = []
        self.objects = {}      # name -> (content type, bytes)
        self.settings = json.loads(json.dumps(SETTINGS))

    def new_token(self):
        token = self.prefix + secrets.token_hex(20)
        self.tokens[token] = True
        return token


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode()


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandIn/1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json", headers=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        chunks, got = [], 0
        while got < length:
            chunk = self.rfile.read(min(1 << 20, length - got))
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
        return b"".join(chunks)

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        body = self.read_body()
        path = self.path
        with state.lock:
            state.requests.append({
                "method": self.command, "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "size": len(body),
                "body": body.decode("utf-8", "replace") if len(body) <= 4096 else None,
            })
            override = None
            for o in state.overrides:
                if o.get("method", self.command) == self.command and o["path"] == path.split("?")[0]:
                    override = o
                    if "times" in o:
                        o["times"] -= 1
                        if o["times"] <= 0:
                            state.overrides.remove(o)
                    break
        if override and override.get("kind") == "slow":
            time.sleep(override.get("seconds", 2))
        elif override:
            return self.play(override)
        if self.server.service and path.startswith("/api/v1/"):
            return self.service(path, body)
        return self.static(path)

    def play(self, o):
        kind = o.get("kind")
        headers = o.get("headers") or {}
        if kind == "hang":
            # Holds the request open until the client gives up (or the server ends).
            time.sleep(o.get("seconds", 600))
            self.close_connection = True
            return
        if kind == "big":
            size = int(o["size"])
            self.send_response(o.get("status", 200))
            self.send_header("Content-Type", o.get("content_type", "application/octet-stream"))
            if not o.get("chunked"):
                self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = (o.get("fill", "x") * (1 << 20)).encode()[: 1 << 20]
            sent = 0
            try:
                while sent < size:
                    n = min(len(chunk), size - sent)
                    self.wfile.write(chunk[:n])
                    sent += n
            except OSError:
                pass
            self.close_connection = True
            return
        if kind == "stall":
            # Sends the head and the first `after` bytes of the body, then nothing more.
            self.send_response(o.get("status", 200))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(int(o["size"])))
            self.end_headers()
            try:
                self.wfile.write(b"x" * int(o.get("after", 0)))
                self.wfile.flush()
            except OSError:
                pass
            time.sleep(o.get("seconds", 600))
            self.close_connection = True
            return
        if kind == "reset":
            self.send_response(o.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b'{"data": [' + b"1," * 1000)
            self.wfile.flush()
            try:
                # A zero linger time makes the close a reset, mid-body.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            self.connection.close()
            self.close_connection = True
            return
        if "json" in o:
            body = json_bytes(o["json"])
            ctype = o.get("content_type", "application/json")
        else:
            body = o.get("body", "").encode("latin-1") if isinstance(o.get("body", ""), str) else b""
            ctype = o.get("content_type", "text/plain")
        self.answer(o.get("status", 200), body, ctype, headers)

    def service(self, path, body):
        state = self.server.state
        route = path.split("?")[0]
        if route == "/api/v1/device/code" and self.command == "POST":
            return self.device_code(body)
        if route == "/api/v1/device/token" and self.command == "POST":
            return self.device_token(body)
        token = self.bearer()
        with state.lock:
            live = token is not None and state.tokens.get(token, False)
            user = state.settings["user"]
        if route == "/api/v1/logout" and self.command == "POST":
            if not live:
                return self.answer(401, json_bytes({"code": "invalid_token", "message": "Not signed in."}))
            with state.lock:
                state.tokens[token] = False
            return self.answer(200, json_bytes({"data": {}}))
        if not live:
            return self.answer(401, json_bytes({"code": "invalid_token", "message": "Not signed in."}))
        if route == "/api/v1/me":
            return self.answer(200, json_bytes({"data": {"user": user}}))
        if route.startswith("/api/v1/sync/"):
            name = route[len("/api/v1/sync/"):]
            with state.lock:
                if self.command == "POST":
                    state.objects[name] = (self.headers.get("Content-Type") or "application/octet-stream", body)
                    return self.answer(200, json_bytes({"data": {"name": name, "size": len(body)}}),
                                       headers={"X-Tessarin-Version": str(len(state.objects))})
                if name == "":
                    listing = [{"name": n, "size": len(b), "type": t} for n, (t, b) in sorted(state.objects.items())]
                    return self.answer(200, json_bytes({"data": listing}))
                if name in state.objects:
                    ctype, data = state.objects[name]
                    return self.answer(200, data, ctype, {"ETag": '"%d"' % len(data)})
            return self.answer(404, json_bytes({"code": "not_found", "message": "No such object."}))
        return self.answer(404, json_bytes({"code": "not_found", "message": "No such address."}))

    def device_code(self, body):
        state = self.server.state
        try:
            json.loads(body or b"null")
        except ValueError:
            return self.answer(400, json_bytes({"code": "bad_request", "message": "Not JSON."}))
        with state.lock:
            settings = state.settings
            user_code = "%s-%s" % (secrets.token_hex(2).upper(), secrets.token_hex(2).upper())
            code = {"device_code": secrets.token_hex(16), "user_code": user_code, "created": time.monotonic(),
                    "approved": False, "denied": False, "token": None,
                    "expires": time.monotonic() + max(int(settings["expires_in"]) if isinstance(settings["expires_in"], int) else 600, 0)}
            state.codes.append(code)
            host = settings["verification_host"] or (self.headers.get("Host") or "localhost")
            data = {
                "device_code": code["device_code"],
                "user_code": user_code,
                "verification_uri": "https://%s/device" % host,
                "verification_uri_complete": "https://%s/device?code=%s" % (host, user_code),
                "expires_in": settings["expires_in"],
                "interval": settings["interval"],
            }
            data.update(settings["device_extra"])
        return self.answer(200, json_bytes({"data": data}))

    def device_token(self, body):
        state = self.server.state
        try:
            device_code = json.loads(body)["device_code"]
        except (ValueError, KeyError, TypeError):
            return self.answer(400, json_bytes({"code": "bad_request", "message": "No device code."}))
        with state.lock:
            code = next((c for c in state.codes if c["device_code"] == device_code), None)
            if code is None:
                return self.answer(400, json_bytes({"code": "expired_token", "message": "Unknown code."}))
            after = state.settings["approve_after"]
            if not code["approved"] and not code["denied"] and after is not None and \
                    time.monotonic() - code["created"] >= after:
                code["approved"] = True
            if code["denied"]:
                return self.answer(400, json_bytes({"code": "access_denied", "message": "Denied."}))
            if time.monotonic() > code["expires"]:
                return self.answer(400, json_bytes({"code": "expired_token", "message": "Expired."}))
            if not code["approved"]:
                return self.answer(400, json_bytes({"code": "authorization_pending", "message": "Waiting."}))
            if code["token"] is None:
                code["token"] = state.new_token()
                return self.answer(200, json_bytes({"data": {"access_token": code["token"], "token_type": "bearer"}}))
            return self.answer(400, json_bytes({"code": "expired_token", "message": "Already used."}))

    def static(self, path):
        root = self.server.root
        if not root:
            return self.answer(404, b"not found", "text/plain")
        rel = os.path.normpath(path.split("?")[0].lstrip("/"))
        if rel.startswith(".."):
            return self.answer(404, b"not found", "text/plain")
        full = os.path.join(root, rel)
        if not os.path.isfile(full):
            return self.answer(404, b"not found", "text/plain")
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command != "HEAD":
            with open(full, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        body = json_bytes(value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        state = self.server.state
        if self.path == "/state":
            with state.lock:
                codes = [{k: v for k, v in c.items() if k in ("device_code", "user_code", "approved", "denied", "token")}
                         for c in state.codes]
                return self.reply({"requests": state.requests, "tokens": state.tokens, "codes": codes})
        self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        try:
            arg = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.reply({"error": "not JSON"}, 400)
        with state.lock:
            if self.path == "/reset":
                state.reset()
                return self.reply({})
            if self.path == "/settings":
                state.settings.update(arg)
                return self.reply(state.settings)
            if self.path == "/override":
                state.overrides.append(arg)
                return self.reply({})
            if self.path in ("/approve", "/deny"):
                code = next((c for c in reversed(state.codes)
                             if arg.get("user_code") in (None, c["user_code"])), None)
                if code is None:
                    return self.reply({"error": "no code"}, 404)
                code["approved" if self.path == "/approve" else "denied"] = True
                return self.reply({})
            if self.path == "/token":
                return self.reply({"token": state.new_token()})
        self.reply({"error": "unknown"}, 404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake happens in the request's own thread, so a slow client holds up no other.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--root")
    parser.add_argument("--service", action="store_true")
    parser.add_argument("--token-prefix", default="tsu_")
    parser.add_argument("--approve-after", type=float)
    args = parser.parse_args()

    state = State(args.token_prefix)
    if args.approve_after is not None:
        SETTINGS["approve_after"] = args.approve_after
        state.settings["approve_after"] = args.approve_after

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    service = TlsServer(("127.0.0.1", args.port), ServiceHandler, context)
    service.state, service.service, service.root = state, args.service, args.root
    control = Server(("127.0.0.1", args.control_port), ControlHandler)
    control.state = state
    for s in (service, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    ports = {"https": service.server_address[1], "control": control.server_address[1]}
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ports, f)
        os.rename(tmp, args.port_file)
    else:
        print(json.dumps(ports), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
