#!/usr/bin/env python3
"""The list screen's questions against the real server at a million customers.

Usage: list_query_bench.py [--build DIR] [--records N] [--runs R]

Seeds N customers (default 1,000,000) of varied names, types, states and descriptions into a
fresh working folder, starts DIR/server-login (default build/) on a free loopback port, logs in
and asks, at one connection, each question of the screen: searches over the default members and
over names only, filters, orders by pinyin and by time, deep pages, distinct values and name
suggestions. For each it prints the first answer's time (which makes the snapshot's index, or an
order, when none was made yet) and the median and slowest of R more (default 20); then the
time of each key's request while a search is typed. Then, for searches and orders, it changes
one customer and asks at once (as the screen does after a save), several times, and prints the
median and slowest of those first answers after a change, the change's own time, and the
server's peak resident size.
"""
import argparse
import contextlib
import http.client
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

CITIES = "北京 上海 广州 深圳 杭州 成都 武汉 西安 南京 苏州 重庆 天津 长沙 郑州 青岛 厦门".split()
WORDS = ("鎏阳 华信 远航 星河 宏达 金桥 瑞丰 恒通 博雅 新元 东方 海岳 天成 嘉禾 云帆 "
         "中科 国泰 明德 永安 智汇 润泽 鼎盛 银河 长城").split()
KINDS = "电子 科技 贸易 物流 医疗 教育 传媒 建设 食品 能源".split()
FORMS = ["股份有限公司", "有限公司", "集团", "商贸行", "工作室"]
TYPES = ["硬件", "软件", "服务", "咨询", "培训"]
STATES = ["待处理", "处理中", "已解决", "已关闭"]
REPORTERS = ["张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊", "赵敏", "黄强", "周杰", "吴婷"]
PRODUCTS = ["云帆 ERP", "打印机", "CRM Pro", "财务软件", "门禁系统", "OA 平台"]
PROBLEMS = ["卡纸问题，需要更换搓纸轮", "登录后报表导出失败", "月底结账速度慢",
            "需要增加审批流程", "客户要求上门培训", "接口对接返回超时", "权限设置不生效"]


def seed(path, n):
    rng = random.Random(27)
    start = 1704038400  # 2024-01-01T00:00:00+08:00
    with open(path, "w", encoding="utf-8") as out:
        out.write("[\n")
        for i in range(n):
            name = (rng.choice(CITIES) + rng.choice(WORDS) + rng.choice(KINDS) + rng.choice(FORMS)
                    + (f" {i}" if rng.random() < 0.3 else ""))
            t = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start + 8 * 3600 + i * 7))
            record = {
                "id": "b%031x" % i,
                "createdAt": t + "+08:00",
                "customerName": name,
                "intendedProduct": rng.choice(PRODUCTS),
                "version": f"{rng.randint(1, 9)}.{rng.randint(0, 20)}",
                "description": rng.choice(PROBLEMS) + f"，工单 {rng.randint(1, 99999)}",
                "solution": rng.choice(["远程处理", "上门服务", "升级版本", ""]),
                "type": rng.choice(TYPES),
                "module": rng.choice(["报表", "进纸器", "登录", "审批", "接口"]),
                "statusProgress": rng.choice(STATES),
                "reporter": rng.choice(REPORTERS),
            }
            text = json.dumps(record, ensure_ascii=False, indent=2)
            out.write("  " + text.replace("\n", "\n  "))
            out.write(",\n" if i + 1 < n else "\n")
        out.write("]\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def seeded_server(build, records, prefix):
    """build/server-login in a fresh working folder holding records seeded customers, on a free
    loopback port, logged in: yields (process, port, token, folder). At the end the server is
    stopped and the folder removed."""
    program = os.path.abspath(os.path.join(build, "server-login"))
    work = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(work, "data"))
    began = time.time()
    seed(os.path.join(work, "data", "customers.json"), records)
    print(f"seeded {records} customers in {time.time() - began:.1f} s", flush=True)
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
        connection.close()
        yield server, port, token, work
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
        subprocess.run(["rm", "-rf", work], check=False)


def asker(port, token):
    """ask(method, target, body=None) -> (milliseconds, body) over one kept-alive connection
    with the token; a reply of 300 or more raises."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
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

    return ask


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    with seeded_server(args.build, args.records, "list-query-bench-") as (server, port, token, _):
        ask = asker(port, token)
        q = urllib.parse.quote
        elapsed, _ = ask("GET", "/api/customers?page=1&pageSize=10")
        print(f"first page (reads the file): {elapsed:.0f} ms")
        questions = [
            ("search 杭州 (default members)", f"/api/customers?q={q('杭州')}"),
            ("search 鎏阳 电子 (two words)", f"/api/customers?q={q('鎏阳 电子')}"),
            ("search 12345 in names", f"/api/customers?q=12345&in=customerName"),
            ("search with no match", f"/api/customers?q={q('没有这个客户')}"),
            ("filter type + state", f"/api/customers?f.type={q('硬件')}&f.statusProgress={q('处理中')}"),
            ("order by name (pinyin)", "/api/customers?sort=customerName"),
            ("order by name, page 50000", "/api/customers?sort=-customerName&page=50000"),
            ("order by time, search", f"/api/customers?sort=createdAt&q={q('上海')}"),
            ("filter menu values", "/api/views/customers/values?member=reporter"),
            ("name suggestions", f"/api/views/customers/values?member=customerName&in=customerName"
                                 f"&q={q('深圳星河')}&limit=20"),
        ]
        print(f"{'question':36} {'first':>9} {'median':>9} {'slowest':>9}   (ms, one connection)")
        for label, target in questions:
            first, _ = ask("GET", target)
            times = [ask("GET", target)[0] for _ in range(args.runs)]
            print(f"{label:36} {first:9.1f} {statistics.median(times):9.1f} {max(times):9.1f}")
        print("typing 杭州鎏阳电子, a request per key (first answer of each):")
        typed = "杭州鎏阳电子"
        for end in range(1, len(typed) + 1):
            elapsed, _ = ask("GET", f"/api/customers?q={q(typed[:end])}")
            print(f"  {typed[:end]:34} {elapsed:9.1f}")
        _, page = ask("GET", "/api/customers?page=1&pageSize=1")
        some = json.loads(page)["customers"][0]["id"]
        # The screen saves an edit and at once asks for its list again; each question after a
        # change of its own, R times, so that the first answer after a change is measured.
        after_change = [
            # The page without a query reads no index: the store's own part of the time.
            ("first page, no query", "/api/customers?page=1&pageSize=10"),
            ("search 杭州", f"/api/customers?q={q('杭州')}"),
            ("search 鎏阳 电子 (two words)", f"/api/customers?q={q('鎏阳 电子')}"),
            ("order by name", "/api/customers?sort=customerName"),
            ("search 杭州, order by name", f"/api/customers?q={q('杭州')}&sort=customerName"),
        ]
        print(f"{'first answer after a change':36} {'median':>9} {'slowest':>9}   (ms; the change: "
              "median)")
        saves = []
        for label, target in after_change:
            times = []
            for run in range(max(3, args.runs // 4)):
                elapsed, _ = ask("PUT", f"/api/customers/{some}",
                                 json.dumps({"reporter": f"同事 {label} {run}"}))
                saves.append(elapsed)
                times.append(ask("GET", target)[0])
            print(f"{label:36} {statistics.median(times):9.1f} {max(times):9.1f}")
        print(f"a colleague's change saved: {statistics.median(saves):.0f} ms")
        with open(f"/proc/{server.pid}/status") as status:
            peak = next(line for line in status if line.startswith("VmHWM")).split()[1]
        print(f"server peak resident size: {int(peak) // 1024} MiB")


if __name__ == "__main__":
    sys.exit(main())
