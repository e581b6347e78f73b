#!/usr/bin/env python3
"""Summary of a scripts/build-cost log: CPU time by kind of code, the compiles
over the per-file limits and the costliest compiles."""
import re
import sys

LIMIT_S, LIMIT_MB = 20.0, 700


def kind(out):
    if not out.endswith(".o"):
        return "links"
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
    target = m.group(1) if m else ""
    if target.endswith("_test") or out.startswith(("testing/", "tools/")):
        return "test code"
    if out.startswith("bench/"):
        return "benchmarks"
    return "framework and operators"


def main():
    rows = []
    with open(sys.argv[1]) as f:
        for line in f:
            u, s, m, out = line.split(None, 3)
            rows.append((float(u) + float(s), int(m) // 1024, out.strip()))
    total = sum(r[0] for r in rows)
    print("build CPU time (user + system): %.0f s = %.1f CPU-minutes, %d compiles and links"
          % (total, total / 60, len(rows)))
    by = {}
    for c, _, out in rows:
        by[kind(out)] = by.get(kind(out), 0.0) + c
    for k in sorted(by, key=lambda k: -by[k]):
        print("  %-24s %7.0f s" % (k, by[k]))
    compiles = [r for r in rows if r[2].endswith(".o")]
    over = [r for r in compiles if r[0] > LIMIT_S or r[1] > LIMIT_MB]
    print("compiles over %.0f CPU-s or %d MB: %d" % (LIMIT_S, LIMIT_MB, len(over)))
    print("costliest compiles (CPU-s, MB):")
    for c, m, out in sorted(compiles, reverse=True)[:10]:
        print("  %5.1f %5d  %s" % (c, m, out))


if __name__ == "__main__":
    main()
