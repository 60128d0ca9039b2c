#!/usr/bin/env python3
"""Logins while many clients send their login bodies a byte at a time, against a running server.

Usage: slow_login.py PORT USERNAME PASSWORD [SLOW_CLIENTS] [SECONDS]

Opens SLOW_CLIENTS (default 50) connections that each announce a login body and then send one
byte of it every second; meanwhile logs in for real once every 100 ms for SECONDS (default 10)
and prints the slowest and the median real login, and how many slow clients the server closed.
"""
import http.client
import json
import socket
import statistics
import sys
import threading
import time

PORT = int(sys.argv[1])
USERNAME, PASSWORD = sys.argv[2], sys.argv[3]
SLOW_CLIENTS = int(sys.argv[4]) if len(sys.argv) > 4 else 50
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0

closed = 0
closed_lock = threading.Lock()


def slow_client(stop):
    global closed
    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.sendall(b"POST /api/login HTTP/1.1\r\nHost: bench\r\nContent-Length: 60000\r\n\r\n{")
    try:
        while not stop.is_set():
            sock.sendall(b" ")
            stop.wait(1.0)
    except OSError:
        with closed_lock:
            closed += 1
    finally:
        sock.close()


def login():
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    body = json.dumps({"username": USERNAME, "password": PASSWORD})
    started = time.monotonic()
    connection.request("POST", "/api/login", body=body, headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    response.read()
    elapsed = time.monotonic() - started
    connection.close()
    if response.status != 200:
        raise SystemExit(f"login answered {response.status}")
    return elapsed


stop = threading.Event()
threads = [threading.Thread(target=slow_client, args=(stop,)) for _ in range(SLOW_CLIENTS)]
for thread in threads:
    thread.start()
time.sleep(0.5)
times = []
deadline = time.monotonic() + SECONDS
while time.monotonic() < deadline:
    times.append(login())
    time.sleep(0.1)
stop.set()
for thread in threads:
    thread.join()
print(f"{len(times)} logins beside {SLOW_CLIENTS} slow bodies: median {statistics.median(times) * 1000:.1f} ms, "
      f"slowest {max(times) * 1000:.1f} ms; slow clients closed by the server: {closed}")
