#!/usr/bin/env python3
"""Prints ours/reference time ratios for benchmark pairs named X/Ours... and X/Reference....

Each side is its fastest repetition: on a shared machine single runs vary by tens of per cent,
and the fastest run is the one least disturbed by other load."""
import json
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
