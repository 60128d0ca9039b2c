#!/usr/bin/env python3
"""Writes a customer data file of N generated records in the layout the store writes.

Usage: seed_customers.py N PATH
Record i has the id "bench" followed by i as 27 zero-padded digits (32 characters, like the
store's own ids) and a creation time i seconds after 2024-01-01T00:00:00+08:00, so the listing
order is the reverse of the file order. A million records take a few seconds.
"""
import datetime
import sys

TEMPLATE = (
    '  {{\n'
    '    "id": "{id}",\n'
    '    "createdAt": "{created}",\n'
    '    "customerName": "北京某某科技有限公司 {i}",\n'
    '    "intendedProduct": "打印机",\n'
    '    "version": "3.10",\n'
    '    "description": "卡纸问题，需要更换搓纸轮 {i}",\n'
    '    "solution": "更换搓纸轮",\n'
    '    "type": "硬件",\n'
    '    "module": "进纸器",\n'
    '    "statusProgress": "已解决",\n'
    '    "reporter": "张伟"\n'
    '  }}'
)


def record_id(i):
    return "bench%027d" % i


def main():
    count = int(sys.argv[1])
    path = sys.argv[2]
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        if count == 0:
            out.write("[]")
            return
        out.write("[\n")
        batch = []
        for i in range(count):
            created = (start + datetime.timedelta(seconds=i)).isoformat()
            batch.append(TEMPLATE.format(id=record_id(i), created=created, i=i))
            if len(batch) == 10000:
                out.write(",\n".join(batch))
                batch = []
                if i + 1 < count:
                    out.write(",\n")
        if batch:
            out.write(",\n".join(batch))
        out.write("\n]")


if __name__ == "__main__":
    main()
