#!/usr/bin/env python3
"""Prints ours/reference time ratios for benchmark pairs named X/Ours... and X/Reference...,
and for benchmarks run on several thread counts (a "threads:N" argument) the speed-up from one
thread to each of the others.

Each side is its fastest repetition: on a shared machine single runs vary by tens of per cent,
and the fastest run is the one least disturbed by other load."""
import json
import re
import sys

try:
    data = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(0)  # no results written: nothing to pair
fastest, counts = {}, {}
for b in data.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
        continue
    name = b.get("run_name", b["name"])
    for tag in ("Ours", "Reference"):
        marker = "/" + tag
        if marker in name:
            key = (name.replace(marker, "/*", 1), tag)
            fastest[key] = min(fastest.get(key, float("inf")), b["real_time"])
            counts[key] = counts.get(key, 0) + 1
for key, tag in sorted(fastest):
    if tag != "Ours" or (key, "Reference") not in fastest:
        continue
    ours, reference = fastest[(key, "Ours")], fastest[(key, "Reference")]
    if reference > 0:
        n = min(counts[(key, "Ours")], counts[(key, "Reference")])
        print(f"ratio {key}: ours/reference = {ours / reference:.3f} (fastest of {n})")

threads = re.compile(r"/threads:(\d+)")
for key, tag in sorted(fastest, key=lambda k: (k[1], k[0])):
    m = threads.search(key)
    if not m or m.group(1) == "1":
        continue
    one = (threads.sub("/threads:1", key, count=1), tag)
    if one in fastest and fastest[(key, tag)] > 0:
        n = min(counts[one], counts[(key, tag)])
        base = threads.sub("", key, count=1).replace("/*", "/" + tag, 1)
        print(f"scaling {base}: 1 -> {m.group(1)} threads = {fastest[one] / fastest[(key, tag)]:.2f}x (fastest of {n})")
