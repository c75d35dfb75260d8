#!/usr/bin/env python3
"""Prints ours/reference time ratios for benchmark pairs named X/Ours... and X/Reference...."""
import json
import sys

data = json.load(open(sys.argv[1]))
runs = {}
for b in data.get("benchmarks", []):
    if b.get("run_type") == "aggregate":
        continue
    name = b["name"]
    for tag in ("Ours", "Reference"):
        marker = "/" + tag
        if marker in name:
            key = name.replace(marker, "/*", 1)
            runs.setdefault(key, {})[tag] = b["real_time"]
for key, pair in sorted(runs.items()):
    if "Ours" in pair and "Reference" in pair and pair["Reference"] > 0:
        print(f"ratio {key}: ours/reference = {pair['Ours'] / pair['Reference']:.3f}")
