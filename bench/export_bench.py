#!/usr/bin/env python3
"""Exports of every customer, CSV and XLSX, against the real server at a million customers.

Usage: export_bench.py [--build DIR] [--records N] [--slow-seconds S] [--slow-rate BYTES]

Seeds N customers (default 1,000,000, as list_query_bench.py seeds them) into a fresh working
folder, starts DIR/server-login (default build/) on a free loopback port, logs in and asks for
the export the screen asks for (every column, headings, the sheet's name) in each format. The
first export makes the snapshot's index and is timed apart. For each format it prints the time
to the first byte of the body, the total time, the file's size and the growth of the server's
resident size during the export (its peak, VmHWM, reset before each export through
/proc/PID/clear_refs, against its size before). Then a slow reader: a client that reads at
BYTES a second (default 1,000,000) for S seconds (default 5) and goes away; printed are the
server's resident size growth while it read and whether the server still answers afterwards.
"""
import argparse
import http.client
import socket
import sys
import threading
import time
import urllib.parse

from list_query_bench import seeded_server

COLUMNS = ["customerName", "version", "description", "solution", "type", "module",
           "statusProgress", "reporter", "intendedProduct", "createdAt"]
LABELS = ["客户名称", "版本", "问题描述", "解决方案", "类型", "模块", "状态进度", "报告人",
          "意向产品", "创建时间"]


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith(field)).split()[1])


def reset_peak(pid):
    """Makes VmHWM start again from the present size; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


class PeakWatch:
    """Samples the server's VmRSS every few milliseconds, for kernels without clear_refs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = memory_kib(pid, "VmRSS")
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, memory_kib(self.pid, "VmRSS"))
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def export_target(kind):
    q = urllib.parse.quote
    return (f"/api/views/customers/export?format={kind}&columns={','.join(COLUMNS)}"
            f"&labels={q(chr(10).join(LABELS))}&optional=solution,module&offset=480"
            f"&sheet={q('客户')}")


def open_export(port, token, kind, small_buffer=False):
    """Sends the export's request on a raw socket; returns the socket. A small receive buffer
    makes the server feel a slow reader at once instead of after megabytes of kernel buffers."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    if small_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    request = (f"GET {export_target(kind)} HTTP/1.1\r\nHost: bench\r\n"
               f"Authorization: Bearer {token}\r\nConnection: close\r\n\r\n")
    sock.sendall(request.encode())
    return sock


def download(port, token, kind, pid):
    """One whole export: (first byte s, total s, body bytes, RSS growth MiB)."""
    before = memory_kib(pid, "VmRSS")
    exact = reset_peak(pid)
    watch = None if exact else PeakWatch(pid)
    started = time.perf_counter()
    sock = open_export(port, token, kind)
    head = b""
    first = None
    received = 0
    while True:
        data = sock.recv(1 << 20)
        if not data:
            break
        if first is None:
            head += data
            end = head.find(b"\r\n\r\n")
            if end < 0:
                continue
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(head[:300])
            if len(head) > end + 4:
                first = time.perf_counter() - started
            received += len(head) - end - 4
            continue
        if first is None:
            first = time.perf_counter() - started
        received += len(data)
    total = time.perf_counter() - started
    sock.close()
    peak = memory_kib(pid, "VmHWM") if exact else watch.stop()
    return first, total, received, (peak - before) / 1024


def slow_reader(port, token, kind, pid, seconds, rate):
    """Reads an export at rate bytes a second for seconds: (RSS growth MiB, bytes read)."""
    before = memory_kib(pid, "VmRSS")
    watch = PeakWatch(pid)
    sock = open_export(port, token, kind, small_buffer=True)
    received = 0
    started = time.perf_counter()
    while time.perf_counter() - started < seconds:
        data = sock.recv(rate // 20)
        if not data:
            break
        received += len(data)
        # Paced: never ahead of rate bytes a second.
        ahead = received / rate - (time.perf_counter() - started)
        if ahead > 0:
            time.sleep(ahead)
    peak = watch.stop()
    sock.close()
    return (peak - before) / 1024, received


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--slow-seconds", type=float, default=5)
    parser.add_argument("--slow-rate", type=int, default=1_000_000)
    args = parser.parse_args()
    with seeded_server(args.build, args.records, "export-bench-") as (server, port, token, _):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        connection.request("GET", "/api/customers?page=1&pageSize=10",
                           headers={"Authorization": "Bearer " + token})
        connection.getresponse().read()
        pid = server.pid
        print(f"server resident after reading the file: {memory_kib(pid, 'VmRSS') // 1024} MiB")

        first, total, size, _ = download(port, token, "csv", pid)
        print(f"first export (makes the index): CSV {total:.2f} s")
        print(f"{'export':8} {'first byte':>11} {'total':>9} {'size':>10} {'RSS growth':>11}")
        for kind in ["csv", "xlsx"]:
            first, total, size, growth = download(port, token, kind, pid)
            print(f"{kind:8} {first:9.3f} s {total:7.2f} s {size / 1e6:7.1f} MB {growth:7.0f} MiB",
                  flush=True)
        for kind in ["csv", "xlsx"]:
            growth, read = slow_reader(port, token, kind, pid, args.slow_seconds, args.slow_rate)
            print(f"slow reader {kind}: {read / 1e6:.1f} MB in {args.slow_seconds:.0f} s, "
                  f"server RSS growth {growth:.0f} MiB", flush=True)
        time.sleep(0.5)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("GET", "/api/customers?page=1&pageSize=1",
                           headers={"Authorization": "Bearer " + token})
        status = connection.getresponse().status
        print(f"after the slow readers left: a page answers {status}, server resident "
              f"{memory_kib(pid, 'VmRSS') // 1024} MiB, peak {memory_kib(pid, 'VmHWM') // 1024} MiB")


if __name__ == "__main__":
    sys.exit(main())
