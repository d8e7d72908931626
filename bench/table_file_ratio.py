#!/usr/bin/env python3
"""The file-backed client table against the process's own, from runs of
screening_bench with --benchmark_out=RESULT.json and repetitions (random
interleaving keeps each repetition's pair close in time).

usage: table_file_ratio.py RESULT.json [RESULT.json ...]

For each benchmark with a *_file twin, one line: the median processor time
per request of each (on a loaded machine it leaves out the time the thread
waited for a processor), and the ratio file / own per repetition, as its
range and median."""
import json
import statistics
import sys
from collections import defaultdict


def main(paths):
    runs = defaultdict(list)  # name -> [ns per repetition]
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                runs[b["run_name"]].append(b["cpu_time"])
    for name in sorted(runs):
        if "_file" in name:
            continue
        twin = name.replace("/", "_file/", 1)
        if twin not in runs:
            continue
        own, shared = runs[name], runs[twin]
        ratios = [s / o for o, s in zip(own, shared)]
        print(f"{name}: own {statistics.median(own):.0f} ns, file {statistics.median(shared):.0f} ns, "
              f"file/own {min(ratios):.2f} - {max(ratios):.2f}, median {statistics.median(ratios):.2f} "
              f"({len(ratios)} repetitions)")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
