#!/usr/bin/env python3
"""A brute-force client against the login brake of a running server.

Usage: login_brute_force.py PORT USERNAME [THREADS] [SECONDS]

THREADS (default 16) connections each send wrong passwords for USERNAME as fast as the server
answers, for SECONDS (default 20). Prints the attempts per second the server answered, how many
of them were heard (a plain 401: the password was checked) and how many were held back (401 with
Retry-After), and the largest Retry-After seen.
"""
import http.client
import json
import sys
import threading
import time

PORT = int(sys.argv[1])
USERNAME = sys.argv[2]
THREADS = int(sys.argv[3]) if len(sys.argv) > 3 else 16
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0

lock = threading.Lock()
counts = {"heard": 0, "held": 0, "other": 0, "longest_wait": 0}


def attacker(index, deadline):
    connection = http.client.HTTPConnection("127.0.0.1", PORT)
    attempt = 0
    while time.monotonic() < deadline:
        attempt += 1
        body = json.dumps({"username": USERNAME, "password": f"guess-{index}-{attempt}"})
        connection.request("POST", "/api/login", body, {"Content-Type": "application/json"})
        reply = connection.getresponse()
        reply.read()
        wait = reply.getheader("Retry-After")
        with lock:
            if reply.status == 401 and wait is None:
                counts["heard"] += 1
            elif reply.status == 401:
                counts["held"] += 1
                counts["longest_wait"] = max(counts["longest_wait"], int(wait))
            else:
                counts["other"] += 1


deadline = time.monotonic() + SECONDS
workers = [threading.Thread(target=attacker, args=(i, deadline)) for i in range(THREADS)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
total = counts["heard"] + counts["held"] + counts["other"]
print(f"{THREADS} threads, {SECONDS:.0f} s: {total / SECONDS:.0f} answers/s; "
      f"passwords checked {counts['heard']} ({counts['heard'] / SECONDS * 60:.1f}/min), "
      f"held back {counts['held']}, other {counts['other']}, "
      f"longest Retry-After {counts['longest_wait']} s")
