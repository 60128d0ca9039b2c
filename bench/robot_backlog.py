#!/usr/bin/env python3
"""A backlog of reminders against a stand-in group robot that keeps the real robot's rules.

Usage: robot_backlog.py [CARDS] [MODE] [MINUTES]

Writes CARDS (default 500) overdue follow-ups into a fresh working folder, starts build/server
there with a stand-in robot on loopback, and watches for MINUTES (default 8) or until every
follow-up is marked. MODE is "plain" (default), "slow" (the robot takes each card, then answers
after 35 s, past the client's 30 s limit) or "backlog" (FEISHU_BACKLOG_MINUTES=60: the late ones
go on one card per pass). The stand-in throttles past 5 posts a second or 100 a minute (11232),
refuses bodies over 20 KB (9499) and cards without the keyword (19024).

Prints the posts the robot saw, how many it took, throttled and refused, the cards naming a
customer more than once (duplicates), the follow-ups marked, and how long the backlog took.
Run from the repository root after building.
"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CARDS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
MODE = sys.argv[2] if len(sys.argv) > 2 else "plain"
MINUTES = float(sys.argv[3]) if len(sys.argv) > 3 else 8.0

lock = threading.Lock()
accepted_at = []
seen = {"posts": 0, "taken": 0, "throttled": 0, "refused": 0}
names_taken = {}


class Robot(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        now = time.monotonic()
        with lock:
            seen["posts"] += 1
            in_second = sum(1 for t in accepted_at if now - t < 1.0)
            in_minute = sum(1 for t in accepted_at if now - t < 60.0)
            if in_second >= 5 or in_minute >= 100:
                seen["throttled"] += 1
                reply = {"code": 11232, "data": {}, "msg": "frequency limited"}
            elif len(body) > 20 * 1024:
                accepted_at.append(now)
                seen["refused"] += 1
                reply = {"code": 9499, "data": {}, "msg": "Bad Request"}
            elif "客户跟进提醒".encode() not in body:
                accepted_at.append(now)
                seen["refused"] += 1
                reply = {"code": 19024, "data": {}, "msg": "Key Words Not Found"}
            else:
                accepted_at.append(now)
                seen["taken"] += 1
                text = body.decode()
                for name in re.findall(r'\\"(客户 \d+)\\"', text):
                    names_taken[name] = names_taken.get(name, 0) + 1
                reply = {"code": 0, "data": {}, "msg": "success"}
        if MODE == "slow" and reply["code"] == 0:
            time.sleep(35)
        data = json.dumps(reply).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def flags(folder):
    try:
        with open(os.path.join(folder, "data", "followups.json"), encoding="utf-8") as f:
            return [r.get("notificationSent", False) for r in json.load(f)]
    except (OSError, ValueError):
        return []


def main():
    root = os.getcwd()
    folder = tempfile.mkdtemp(prefix="robot-backlog-")
    os.makedirs(os.path.join(folder, "data"))
    records = [{"id": f"f{i}", "createdAt": "2020-01-01T00:00:00Z", "customerName": f"客户 {i}",
                "dealStatus": "", "customerLevel": "", "industry": "",
                "followUpTime": "2020-01-01T00:00:00Z", "notificationSent": False}
               for i in range(1, CARDS + 1)]
    with open(os.path.join(folder, "data", "followups.json"), "w", encoding="utf-8") as f:
        json.dump(records, f, ensure_ascii=False)
    os.symlink(os.path.join(root, "frontend"), os.path.join(folder, "frontend"))

    robot = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Robot)
    threading.Thread(target=robot.serve_forever, daemon=True).start()
    env = {"PATH": os.environ.get("PATH", ""), "AUTH_USERNAME": "admin",
           "AUTH_PASSWORD": "bench pass", "JWT_SECRET": "bench-secret", "PORT": str(free_port()),
           "FEISHU_WEBHOOK_URL": f"http://127.0.0.1:{robot.server_port}/open-apis/bot/v2/hook/t",
           "REMINDER_PERIOD_SECONDS": "60"}
    if MODE == "backlog":
        env["FEISHU_BACKLOG_MINUTES"] = "60"
    log = open(os.path.join(folder, "server.log"), "w")
    server = subprocess.Popen([os.path.join(root, "build", "server")], cwd=folder, env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    started = time.monotonic()
    drained = None
    try:
        while time.monotonic() - started < MINUTES * 60:
            time.sleep(2)
            marked = flags(folder)
            if marked and all(marked):
                drained = time.monotonic() - started
                break
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        robot.shutdown()
    marked = flags(folder)
    with lock:
        duplicates = sum(1 for count in names_taken.values() if count > 1)
        print(f"mode {MODE}, {CARDS} overdue follow-ups")
        print(f"posts {seen['posts']}, taken {seen['taken']}, throttled {seen['throttled']}, "
              f"refused {seen['refused']}")
        print(f"customers on a taken card {len(names_taken)}, named more than once {duplicates}")
    print(f"marked {sum(marked)} of {len(marked)}; "
          + (f"all marked {drained:.0f} s after start" if drained else "not all marked in time"))
    with open(os.path.join(folder, "server.log"), encoding="utf-8") as f:
        lines = [line.rstrip() for line in f if "Reminders" in line]
    print("log:", *lines[:8], sep="\n  ")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
