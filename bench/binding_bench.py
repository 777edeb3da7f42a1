#!/usr/bin/env python3
"""fail() and is_banned() through the Python package, each beside the
package's own floor: a method that makes the same kind of call (the text
encoded, one foreign call through ctypes) to a trivial C function. Prints
one line of JSON: nanoseconds per call, the best of five runs.

    binding_bench.py FOLDER      (FENLOCK_LIBRARY names the shared library)

The managers are dry runs: no firewall command runs.
"""
import ctypes
import json
import os
import sys
import time

import fenlock

NEVER = 4294967295  # a limit that is never reached
CALLS = 1_000_000


def address(n):
    return "2001:db8::%x:%x" % (n >> 16, n & 0xFFFF)


class Floor:
    """What a method of the package costs with no library work behind it."""

    def __init__(self):
        self._strlen = ctypes.CDLL(None).strlen
        self._strlen.restype = ctypes.c_size_t
        self._strlen.argtypes = [ctypes.c_char_p]
        self._handle = 1

    def _live(self):
        return self._handle

    def call(self, ip):
        self._live()
        return self._strlen(ip.encode()) == 1


def best(loop):
    loop(CALLS // 10)  # warm
    runs = []
    for _ in range(5):
        start = time.perf_counter_ns()
        loop(CALLS)
        runs.append((time.perf_counter_ns() - start) / CALLS)
    return min(runs)


def main():
    folder = sys.argv[1]
    counting = fenlock.Manager(db_path=os.path.join(folder, "py-counting.db"), dry_run=True,
                               limit=NEVER, prefix_limit=NEVER, prefix56_limit=NEVER,
                               prefix48_limit=NEVER)
    for n in range(1000):
        counting.fail(address(n))
    listed = os.path.join(folder, "py-listed.db")
    now = int(time.time())
    with open(listed, "w") as out:
        for i in range(100_000):
            out.write("2001:db8:2::%d-%d\n" % (i, now))
    banned = fenlock.Manager(db_path=listed, dry_run=True, limit=3, window_minutes=30)
    floor = Floor()
    hit, miss, ip = "2001:db8:2::0", "192.0.2.1", address(0)
    assert banned.is_banned(hit) and not banned.is_banned(miss)

    def fail(n, f=counting.fail):
        for _ in range(n):
            f(ip)

    def is_banned(n, f=banned.is_banned):
        for _ in range(n):
            f(hit)
            f(miss)

    def floor_one(n, f=floor.call):
        for _ in range(n):
            f(ip)

    def floor_two(n, f=floor.call):
        for _ in range(n):
            f(hit)
            f(miss)

    figures = {"fail": best(fail), "fail_floor": best(floor_one),
               "is_banned": best(is_banned), "is_banned_floor": best(floor_two)}
    counting.close()
    banned.close()
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
