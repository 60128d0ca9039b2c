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
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_query_bench import asker, seeded_server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    with seeded_server(args.build, args.records, "save-bench-") as (_, port, token, work):
        ask = asker(port, token)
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


if __name__ == "__main__":
    sys.exit(main())
