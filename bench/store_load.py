#!/usr/bin/env python3
"""Loads that measure the store's queue of saves from outside, against a running server.

Usage: store_load.py PORT TOKEN writers|create-while-reading|full-lists|slow-readers
                     [EXISTING_ID [SERVER_PID]]

  writers               64 clients make 100 customers each while 32 clients update existing
                        ones in a loop; prints how long until every creation was answered, how
                        many were refused, and how many answered ones the listing then misses.
  create-while-reading  8 clients read one customer in a loop; meanwhile 5 creations, one after
                        the other; prints the slowest creation's time, the slowest read's, and
                        how many reads took over a second.
  full-lists            64 clients fetch the whole list at once, 3 times each; prints the time.
  slow-readers          16 clients ask for the whole list and then stop reading after 64 KiB,
                        with a creation before each; then 4 writers create for 5 s while they
                        stall. Prints the server's peak resident size (from /proc/SERVER_PID),
                        and stops early once the server holds more than 3 GiB.
"""
import http.client
import json
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
HEADERS = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}


def call(connection, method, path, body=None):
    connection.request(method, path, body=body, headers=HEADERS)
    response = connection.getresponse()
    return response.status, response.read()


def connect():
    return http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)


def total_customers(connection):
    status, body = call(connection, "GET", "/api/customers?page=1&pageSize=1")
    return json.loads(body)["total"]


def writers():
    listing = connect()
    _, body = call(listing, "GET", "/api/customers?page=1&pageSize=32")
    targets = [c["id"] for c in json.loads(body)["customers"]]
    created, refused = [], []
    lock = threading.Lock()
    done = threading.Event()

    def creator(n):
        connection = connect()
        for i in range(100):
            body = json.dumps({"customerName": f"写入{n}-{i}", "description": f"w{n}-{i}"})
            status, reply = call(connection, "POST", "/api/customers", body)
            with lock:
                (created if status == 201 else refused).append(
                    json.loads(reply)["id"] if status == 201 else status)

    def updater(n):
        connection = connect()
        i = 0
        while not done.is_set() and targets:
            call(connection, "PUT", "/api/customers/" + targets[n % len(targets)],
                 json.dumps({"reporter": f"更新{i}"}))
            i += 1

    start = time.monotonic()
    creators = [threading.Thread(target=creator, args=(n,)) for n in range(64)]
    updaters = [threading.Thread(target=updater, args=(n,)) for n in range(32)]
    for t in creators + updaters:
        t.start()
    for t in creators:
        t.join()
    elapsed = time.monotonic() - start
    done.set()
    for t in updaters:
        t.join()
    _, body = call(listing, "GET", "/api/customers?page=1&pageSize=100000000")
    stored = {c["id"] for c in json.loads(body)["customers"]}
    missing = sum(1 for i in created if i not in stored)
    print(f"writers: 6400 creations + 32 updaters: all answered in {elapsed:.2f} s, "
          f"{len(created)} created, {len(refused)} refused, {missing} missing from the listing")


def create_while_reading(existing_id):
    done = threading.Event()
    reads = [0]
    read_times = []

    def reader():
        connection = connect()
        while not done.is_set():
            start = time.monotonic()
            call(connection, "GET", "/api/customers/" + existing_id)
            read_times.append(time.monotonic() - start)
            reads[0] += 1

    readers = [threading.Thread(target=reader) for _ in range(8)]
    for t in readers:
        t.start()
    time.sleep(0.5)
    connection = connect()
    slowest = 0.0
    for i in range(5):
        start = time.monotonic()
        status, _ = call(connection, "POST", "/api/customers",
                         json.dumps({"customerName": f"读时写入{i}"}))
        slowest = max(slowest, time.monotonic() - start)
        assert status == 201, status
    done.set()
    for t in readers:
        t.join()
    print(f"create-while-reading: slowest of 5 creations {slowest * 1000:.0f} ms "
          f"while 8 readers looped ({reads[0]} reads, slowest {max(read_times) * 1000:.0f} ms, "
          f"{sum(1 for t in read_times if t > 1)} over 1 s)")


def full_lists():
    total = total_customers(connect())

    def lister():
        connection = connect()
        for _ in range(3):
            status, body = call(connection, "GET", f"/api/customers?page=1&pageSize={max(total, 1)}")
            assert status == 200, status

    start = time.monotonic()
    threads = [threading.Thread(target=lister) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"full-lists: 64 clients x 3 lists of {total} in {time.monotonic() - start:.2f} s")


def resident_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def slow_readers(pid):
    limit_kib = 3 << 20
    total = total_customers(connect())
    writer = connect()
    request = (f"GET /api/customers?page=1&pageSize={max(total, 1)} HTTP/1.1\r\n"
               f"Host: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n\r\n").encode()
    readers = []
    peak = 0
    start = time.monotonic()
    for n in range(16):
        status, _ = call(writer, "POST", "/api/customers", json.dumps({"customerName": f"慢读{n}"}))
        assert status == 201, status
        reader = socket.create_connection(("127.0.0.1", PORT))
        # A small window, so that the kernel holds little of the reply for the client.
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        reader.sendall(request)
        got = 0
        while got < (64 << 10):
            got += len(reader.recv(64 << 10))
        readers.append(reader)
        peak = max(peak, resident_kib(pid, "VmRSS"))
        if peak > limit_kib:
            break
    done = threading.Event()
    created = [0]

    def creator(n):
        connection = connect()
        i = 0
        while not done.is_set():
            status, _ = call(connection, "POST", "/api/customers",
                             json.dumps({"customerName": f"慢读时写入{n}-{i}"}))
            assert status == 201, status
            created[0] += 1
            i += 1

    creators = [threading.Thread(target=creator, args=(n,)) for n in range(4)]
    for t in creators:
        t.start()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and peak <= limit_kib:
        peak = max(peak, resident_kib(pid, "VmRSS"))
        time.sleep(0.1)
    done.set()
    for t in creators:
        t.join()
    peak = max(peak, resident_kib(pid, "VmHWM"))
    for reader in readers:
        reader.close()
    verdict = "over the 3 GiB stop" if peak > limit_kib else "under 2 GiB" if peak < (2 << 20) else "over 2 GiB"
    print(f"slow-readers: {len(readers)} stalled full lists of {total} records, "
          f"{16 + created[0]} creations in {time.monotonic() - start:.1f} s; "
          f"server peak resident size {peak / 1024:.0f} MiB ({verdict})")


{"slow-readers": lambda: slow_readers(int(sys.argv[5])),
 "writers": lambda: writers(),
 "create-while-reading": lambda: create_while_reading(sys.argv[4]),
 "full-lists": lambda: full_lists()}[sys.argv[3]]()
