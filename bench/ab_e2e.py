#!/usr/bin/env python3
"""End to end, two builds of merrowin in alternated pairs in one run.

    python3 bench/ab_e2e.py A_BINARY B_BINARY [--rounds 12] [--seconds 2] [--concurrency 1,8]

Starts the TLS endpoint as bench/suite.py does (build/bench must hold the
load generator and the validation bench), runs `A --console` and
`B --console` side by side, and in every round and at every concurrency
measures the OpenSSL loop, then A and B, the two taking turns going first.
Prints each pair, then per concurrency the median and quartiles of A and B
against the loop and of B against A. Copy a build's src/merrowin aside
before rebuilding to compare it with the next.
"""

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite  # noqa: E402


def spread(xs):
    xs = sorted(xs)
    n = len(xs)
    return "%.3f (quartiles %.3f-%.3f, all %.3f-%.3f)" % (statistics.median(xs), xs[n // 4], xs[(3 * n) // 4],
                                                          xs[0], xs[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=2.0, help="measured seconds per figure (default 2)")
    ap.add_argument("--concurrency", default="1,8")
    args = ap.parse_args()
    concs = [int(c) for c in args.concurrency.split(",") if c]
    args.runs = args.rounds
    cores = sorted(os.sched_getaffinity(0))
    tmp = tempfile.mkdtemp(prefix="merrowin-ab-")
    os.chmod(tmp, 0o755)
    children = suite.Children()
    bench = suite.Bench(args, cores, tmp, children)
    res = {}
    try:
        bench.ensure_tls()
        ports = {}
        for name, binary in (("A", args.a), ("B", args.b)):
            bench.merrowin = binary
            ports[name] = bench.start_console()[1]
        for r in range(args.rounds):
            for conc in concs:
                ceiling = bench.validation_run("ceiling", conc, args.seconds)["rps"]
                got = {}
                for name in ("A", "B") if r % 2 == 0 else ("B", "A"):
                    o = bench.loadgen(ports[name], 1, conc, args.seconds, body=suite.NOTIFICATION)
                    if o["errors"]:
                        suite.log("  %s: %d failed notifications" % (name, o["errors"]))
                    got[name] = o["rps"]
                res.setdefault(conc, []).append((ceiling, got["A"], got["B"]))
                print("round %d, %d at a time: loop %.0f /s, A %.0f /s (%.2f), B %.0f /s (%.2f), B/A %.3f"
                      % (r + 1, conc, ceiling, got["A"], got["A"] / ceiling, got["B"], got["B"] / ceiling,
                         got["B"] / got["A"]), flush=True)
    finally:
        children.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    for conc, rows in res.items():
        print("%d at a time, %d pairs" % (conc, len(rows)))
        print("  A against the loop  " + spread([a / c for c, a, _ in rows]))
        print("  B against the loop  " + spread([b / c for c, _, b in rows]))
        print("  B against A         " + spread([b / a for _, a, b in rows]))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
