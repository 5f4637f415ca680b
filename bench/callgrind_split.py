#!/usr/bin/python3
"""Instructions of a callgrind profile split by where the code lives.

    callgrind_split.py ROOT LONG.out SHORT.out UNITS [LABEL]

Reads two profiles (written with --compress-strings=no --compress-pos=no), takes each
group's instructions in LONG minus those in SHORT and divides by UNITS (the extra payload
bytes, or the extra virtual seconds). A group's self cost counts the instructions of the
code in its source files (inlined code counts where it was written); the runtime (libc,
libstdc++, the loader) called directly from a group is shown beside it, and its total is
the two together.
"""
import os
import sys

DRIVER = ("core", "usb", "binding", "engine", "vcomm")
GROUPS = (("driver", DRIVER), ("machine", ("host", "platform")), ("converter model", ("device",)),
          ("front end", ("front",)), ("bench", ("bench",)))


def group_of(path, root, cache):
    g = cache.get(path)
    if g is not None:
        return g
    g = "runtime"
    if path.startswith(root + "/"):
        top = path[len(root) + 1:].split("/", 1)[0]
        for name, tops in GROUPS:
            if top in tops:
                g = name
                break
    cache[path] = g
    return g


def read(path, root):
    self_cost = {}
    runtime_from = {}
    cache = {}
    fn_file = cur_file = callee_file = ""
    skip_next = False
    with open(path) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if skip_next:
                    skip_next = False
                    caller = group_of(cur_file, root, cache)
                    if caller != "runtime" and group_of(callee_file, root, cache) == "runtime":
                        runtime_from[caller] = runtime_from.get(caller, 0) + cost
                    continue
                g = group_of(cur_file, root, cache)
                self_cost[g] = self_cost.get(g, 0) + cost
            elif line.startswith("fl="):
                fn_file = cur_file = line[3:].strip()
                callee_file = fn_file
            elif line.startswith(("fi=", "fe=")):
                cur_file = line[3:].strip()
            elif line.startswith("fn="):
                cur_file = fn_file
                callee_file = fn_file
            elif line.startswith(("cfl=", "cfi=")):
                callee_file = line[4:].strip()
            elif line.startswith("cfn="):
                pass
            elif line.startswith("calls="):
                skip_next = True
    return self_cost, runtime_from


def main():
    root, long_out, short_out, units = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    label = sys.argv[5] if len(sys.argv) > 5 else "per unit"
    root = os.path.realpath(root)
    ls, lr = read(long_out, root)
    ss, sr = read(short_out, root)
    names = [n for n, _ in GROUPS] + ["runtime"]
    rows = []
    for n in names:
        s = (ls.get(n, 0) - ss.get(n, 0)) / units
        r = (lr.get(n, 0) - sr.get(n, 0)) / units if n != "runtime" else 0.0
        rows.append((n, s, r))
    total = sum(s for _, s, _ in rows)
    print(f"    {'':<16} {'self':>11} {'+ runtime':>11} {'= total':>11}   ({label})")
    for n, s, r in rows:
        if n == "runtime":
            print(f"    {'(runtime self)':<16} {s:11.1f} {'':>11} {'':>11}")
        else:
            print(f"    {n:<16} {s:11.1f} {r:11.1f} {s + r:11.1f}")
    print(f"    {'all':<16} {total:11.1f}")
    driver = next(s + r for n, s, r in rows if n == "driver")
    print(f"    driver {driver:.1f}, everything else {total - driver:.1f}")


if __name__ == "__main__":
    main()
