#!/usr/bin/python3
"""Instructions of a callgrind profile split by where the code lives.

    callgrind_split.py ROOT LONG.out SHORT.out UNITS [LABEL]

Reads two profiles (written with --compress-strings=no --compress-pos=no), takes each
group's instructions in LONG minus those in SHORT and divides by UNITS (the extra payload
bytes, or the extra virtual seconds). A group's self cost counts the instructions of the
code in its source files (inlined code from elsewhere counts where it was inlined);
"std templates" is library template code instantiated out of line; the runtime (libc,
libstdc++: malloc, memcpy, string code) called from a group is shown beside it.
"""
import os
import sys

DRIVER = ("records", "core", "usb", "binding", "engine", "vcomm")
GROUPS = (("driver", DRIVER), ("machine", ("host", "platform")), ("converter model", ("device",)),
          ("front end", ("front",)), ("bench", ("bench",)))


def group_of(path, root, cache):
    """The group of a source file of ours, or None for a file from elsewhere."""
    if path in cache:
        return cache[path]
    g = None
    if path.startswith(root + "/"):
        top = path[len(root) + 1:].split("/", 1)[0]
        for name, tops in GROUPS:
            if top in tops:
                g = name
                break
    cache[path] = g
    return g


DEBUG = {} if os.environ.get("SPLIT_DEBUG") else None


def shared(obj):
    return ".so" in os.path.basename(obj)


def read(path, root):
    """Self cost per group, and the inclusive cost of calls from each group into shared
    libraries (whose code never calls back into ours, but for thread start routines)."""
    self_cost = {}
    runtime_from = {}
    cache = {}
    ob = cob = fl = cur = ""
    fn_group = "runtime"
    skip_next = False
    here = "runtime"
    cfn = ""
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
                    if here != "runtime" and shared(cob):
                        runtime_from[here] = runtime_from.get(here, 0) + cost
                        if DEBUG is not None:
                            DEBUG[(here, cfn)] = DEBUG.get((here, cfn), 0) + cost
                    cob = ob  # a callee's object is named for one call only
                    continue
                self_cost[here] = self_cost.get(here, 0) + cost
                continue
            key, _, value = line.partition("=")
            value = value.strip()
            if key == "ob":
                ob = cob = value
            elif key == "fl":
                fl = cur = value
            elif key in ("fi", "fe"):
                cur = value
            elif key == "fn":
                cur = fl
                cob = ob
                g = group_of(fl, root, cache)
                # Template code instantiated in the program (std containers out of line)
                # is its own group; code of the shared libraries is the runtime.
                fn_group = g if g else "runtime" if shared(ob) or fl.startswith("???") else "std templates"
            elif key == "cob":
                cob = value
            elif key == "cfn":
                cfn = value
            elif key == "calls":
                skip_next = True
            else:
                continue
            if key in ("fl", "fi", "fe", "fn"):
                here = group_of(cur, root, cache) or fn_group
    return self_cost, runtime_from


def main():
    root, long_out, short_out, units = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    label = sys.argv[5] if len(sys.argv) > 5 else "per unit"
    root = os.path.realpath(root)
    ls, lr = read(long_out, root)
    ss, sr = read(short_out, root)
    names = [n for n, _ in GROUPS] + ["std templates", "runtime"]
    rows = []
    for n in names:
        s = (ls.get(n, 0) - ss.get(n, 0)) / units
        r = (lr.get(n, 0) - sr.get(n, 0)) / units if n != "runtime" else 0.0
        rows.append((n, s, r))
    total = sum(s for _, s, _ in rows)
    print(f"    {'':<16} {'self':>11} {'+ runtime':>11} {'= total':>11}   ({label})")
    for n, s, r in rows:
        if n == "runtime":
            print(f"    {'(runtime self)':<16} {s:11.1f}")
        else:
            print(f"    {n:<16} {s:11.1f} {r:11.1f} {s + r:11.1f}")
    print(f"    {'all':<16} {total:11.1f}")
    driver = next(s + r for n, s, r in rows if n == "driver")
    print(f"    driver {driver:.1f}, everything else {total - driver:.1f}")
    if DEBUG:
        for k, v in sorted(DEBUG.items(), key=lambda kv: -kv[1])[:15]:
            print(v, k)


if __name__ == "__main__":
    main()
