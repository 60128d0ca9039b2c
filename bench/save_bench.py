#!/usr/bin/env python3
"""Saving one customer's edit against the real server at a million customers.

Usage: save_bench.py [--build DIR] [--records N] [--runs R]

Seeds N customers (default 1,000,000) into a fresh working folder with list_query_bench's
seeder, starts DIR/server-login (default build/) on a free loopback port, logs in, reads the
first page (which loads the file) and then saves R edits of one customer (default 9) at one
connection, one after another. Prints the median, fastest and slowest save, and the machine's
load average before and after, since the machine may be shared.
"""
import argparse
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_query_bench import free_port, seed  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "server-login"))
    work = tempfile.mkdtemp(prefix="save-bench-")
    os.makedirs(os.path.join(work, "data"))
    began = time.time()
    seed(os.path.join(work, "data", "customers.json"), args.records)
    print(f"seeded {args.records} customers in {time.time() - began:.1f} s", flush=True)
    port = free_port()
    env = dict(os.environ, AUTH_USERNAME="bench", AUTH_PASSWORD="bench-pass",
               JWT_SECRET="bench-secret-of-some-length", PORT=str(port))
    server = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        connection.request("POST", "/api/login",
                           json.dumps({"username": "bench", "password": "bench-pass"}))
        token = json.loads(connection.getresponse().read())["token"]
        headers = {"Authorization": "Bearer " + token}

        def ask(method, target, body=None):
            started = time.perf_counter()
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            payload = response.read()
            elapsed = (time.perf_counter() - started) * 1000
            if response.status >= 300:
                raise RuntimeError(f"{target}: {response.status} {payload[:200]!r}")
            return elapsed, payload

        elapsed, page = ask("GET", "/api/customers?page=1&pageSize=1")
        print(f"first page (reads the file): {elapsed:.0f} ms")
        some = json.loads(page)["customers"][0]["id"]
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        saves = [ask("PUT", f"/api/customers/{some}", json.dumps({"reporter": f"同事 {run}"}))[0]
                 for run in range(args.runs)]
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        print(f"one customer saved: median {statistics.median(saves):.0f} ms, fastest "
              f"{min(saves):.0f} ms, slowest {max(saves):.0f} ms ({args.runs} saves: "
              + " ".join(f"{t:.0f}" for t in saves) + ")")
        size = os.path.getsize(os.path.join(work, "data", "customers.json"))
        print(f"data file: {size / 1e6:.0f} MB")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
