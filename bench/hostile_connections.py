#!/usr/bin/env python3
"""Many hostile connections at once, each holding an unfinished large request head, against the
real server over loopback; meanwhile fresh requests are timed and the server's memory and
descriptors are read.

Usage: bench/hostile_connections.py [--build DIR] [--connections N] [--head-kib K]
                                    [--nofile N] [--address-space-gib G] [--duration SECONDS]

  --build              the build folder holding the server program (default build/)
  --connections        hostile connections kept open at once (default 10000)
  --head-kib           bytes of unfinished head each one sends, in KiB (default 1024)
  --nofile             the server's RLIMIT_NOFILE, soft and hard (default 4096)
  --address-space-gib  the server's RLIMIT_AS in GiB, 0 for none (default 2): allocations beyond
                       it fail inside the server instead of the machine running out
  --duration           seconds the attack lasts (default 20)

Every hostile connection sends "GET / HTTP/1.1", a Host and an X-Pad field that never ends, in
pieces of 16 KiB, up to --head-kib; a connection the server closes is opened again, until the
attack ends. Every 100 ms fresh connections log in, read the customers (a store read), create one
(a store save) and fetch /static/app.js (a front-end file), each waiting at most 5 s. The report gives the server's peak resident size (VmHWM), its
most open descriptors, the fresh requests' latencies, and whether the server still lives.
"""

import argparse
import errno
import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PIECE = 16 * 1024
CONNECTS_IN_FLIGHT = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline=15.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


LOGIN = b'{"username":"bench","password":"bench-password"}'
CUSTOMER = '{"customerName":"bench","statusProgress":"new"}'.encode()


def exchange(port, method, target, body=b"", token=""):
    """The reply to a request on a fresh connection, or b"" after 5 s or on failure."""
    head = f"{method} {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(5)
            s.sendall(head.encode() + b"\r\n" + body)
            reply = b""
            while True:
                got = s.recv(65536)
                if not got:
                    return reply
                reply += got
    except OSError:
        return b""


def login(port):
    reply = exchange(port, "POST", "/api/login", LOGIN)
    if not reply.startswith(b"HTTP/1.1 200"):
        return None
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])["token"]


# What a fresh client does during the attack: name, request, and the status that means success.
PROBES = [
    ("POST /api/login", lambda port, token: exchange(port, "POST", "/api/login", LOGIN), 200),
    ("GET /api/customers", lambda port, token: exchange(port, "GET", "/api/customers", token=token),
     200),
    ("POST /api/customers",
     lambda port, token: exchange(port, "POST", "/api/customers", CUSTOMER, token), 201),
    ("GET /static/app.js", lambda port, token: exchange(port, "GET", "/static/app.js"), 200),
]


def timed_probe(port, token, probe):
    """Seconds until the probe's whole reply arrived with its status; None for another status,
    a failure or no reply within 5 s."""
    _, run, status = probe
    start = time.monotonic()
    reply = run(port, token)
    if not reply.startswith(f"HTTP/1.1 {status}".encode()):
        return None
    return time.monotonic() - start


class Attack:
    """Keeps up to `count` hostile connections open, each sending an unfinished head."""

    def __init__(self, port, count, head_bytes):
        self.port = port
        self.count = count
        self.head_bytes = head_bytes
        self.selector = selectors.DefaultSelector()
        self.sent = {}  # socket -> bytes sent so far
        self.connecting = set()
        self.opened = 0
        self.closed_by_server = 0
        self.refused_503 = 0
        self.most_open = 0
        self.start_line = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: "
        self.filler = b"a" * PIECE

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return
        self.connecting.add(s)
        self.sent[s] = 0
        self.selector.register(s, selectors.EVENT_WRITE)
        self.opened += 1

    def drop(self, s):
        self.selector.unregister(s)
        self.connecting.discard(s)
        del self.sent[s]
        s.close()

    def on_event(self, s, mask):
        if mask & selectors.EVENT_READ:
            try:
                got = s.recv(65536)
            except OSError:
                got = b""
            if got.startswith(b"HTTP/1.1 503"):
                self.refused_503 += 1
            if not got or got.startswith(b"HTTP/"):
                self.closed_by_server += 1
                self.drop(s)
                return
        if mask & selectors.EVENT_WRITE:
            if s in self.connecting:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    self.drop(s)
                    return
                self.connecting.discard(s)
            try:
                if self.sent[s] == 0:
                    self.sent[s] += s.send(self.start_line)
                else:
                    self.sent[s] += s.send(self.filler[:self.head_bytes - self.sent[s]])
            except BlockingIOError:
                return
            except OSError:
                self.closed_by_server += 1
                self.drop(s)
                return
            if self.sent[s] >= self.head_bytes:
                # The head stays unfinished from now on: only the server's answer is awaited.
                self.selector.modify(s, selectors.EVENT_READ)
            else:
                self.selector.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def run(self, until):
        while time.monotonic() < until:
            while len(self.sent) < self.count and len(self.connecting) < CONNECTS_IN_FLIGHT:
                self.open_one()
            self.most_open = max(self.most_open, len(self.sent))
            for key, mask in self.selector.select(timeout=0.05):
                self.on_event(key.fileobj, mask)
        for s in list(self.sent):
            self.drop(s)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--head-kib", type=int, default=1024)
    parser.add_argument("--nofile", type=int, default=4096)
    parser.add_argument("--address-space-gib", type=float, default=2)
    parser.add_argument("--duration", type=float, default=20)
    args = parser.parse_args()

    program = os.path.join(os.path.abspath(args.build), "server")
    if not os.access(program, os.X_OK):
        sys.exit(f"no server program in {args.build}; build it first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < args.connections + 100:
        sys.exit(f"this process may open {hard} descriptors, fewer than --connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="hostile-")
    frontend = os.path.join(work, "frontend")
    os.makedirs(frontend)
    with open(os.path.join(frontend, "app.js"), "w") as app:
        app.write("console.log('bench');\n")
    port = free_port()

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))
        if args.address_space_gib > 0:
            size = int(args.address_space_gib * (1 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    env = dict(os.environ, PORT=str(port), AUTH_USERNAME="bench", AUTH_PASSWORD="bench-password",
               JWT_SECRET="bench-secret-of-some-length")
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                              preexec_fn=limits)
    try:
        if not wait_for_port(port):
            with open(os.path.join(work, "server.log")) as lines:
                sys.exit("the server did not start: " + lines.read())
        idle_rss = status_field(server.pid, "VmRSS")
        token = login(port)
        if token is None:
            sys.exit("the bench account could not log in")
        most_descriptors = 0
        latencies = {probe[0]: [] for probe in PROBES}
        failures = {probe[0]: 0 for probe in PROBES}
        stop = threading.Event()

        def probe():
            nonlocal most_descriptors
            while not stop.is_set():
                for each in PROBES:
                    took = timed_probe(port, token, each)
                    if took is None:
                        failures[each[0]] += 1
                    else:
                        latencies[each[0]].append(took)
                most_descriptors = max(most_descriptors, open_descriptors(server.pid))
                stop.wait(0.1)

        prober = threading.Thread(target=probe)
        prober.start()
        attack = Attack(port, args.connections, args.head_kib * 1024)
        began = time.monotonic()
        attack.run(began + args.duration)
        stop.set()
        prober.join()

        alive = server.poll() is None
        peak_rss = status_field(server.pid, "VmHWM") if alive else 0
        after = timed_probe(port, token, PROBES[1]) if alive else None
        print(f"attack: {args.connections} connections at once, {args.head_kib} KiB unfinished "
              f"head each, {args.duration:.0f} s; server RLIMIT_NOFILE {args.nofile}, RLIMIT_AS "
              f"{args.address_space_gib or 'none'} GiB")
        print(f"hostile connections opened {attack.opened}, most open at once {attack.most_open}, "
              f"closed by the server {attack.closed_by_server} (503: {attack.refused_503})")
        print(f"server alive: {'yes' if alive else 'NO, exit status ' + str(server.returncode)}; "
              f"resident {idle_rss / 1024:.0f} MiB idle, peak {peak_rss / 1024:.0f} MiB; "
              f"most open descriptors {most_descriptors}")
        for target, taken in latencies.items():
            taken.sort()
            if taken:
                p50 = taken[len(taken) // 2] * 1000
                p99 = taken[min(len(taken) - 1, int(len(taken) * 0.99))] * 1000
                print(f"fresh {target:20} {len(taken):4} answered, {failures[target]} failed or "
                      f"late; p50 {p50:.1f} ms, p99 {p99:.1f} ms, max {taken[-1] * 1000:.1f} ms")
            else:
                print(f"fresh {target:20} none answered, {failures[target]} failed")
        print(f"after the attack: GET /api/customers "
              f"{'answered in %.1f ms' % (after * 1000) if after else 'NOT ANSWERED'}")
        with open(os.path.join(work, "server.log")) as lines:
            tail = [line.rstrip() for line in lines][-3:]
        if tail:
            print("server's last lines: " + " | ".join(tail))
    finally:
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
