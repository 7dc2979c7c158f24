#!/usr/bin/env python3
"""Times CPython's json module on the benchmark's folder of stores and
compares it with our reader (target: ours at most 0.5x CPython's time).

    bench/python_json_baseline.py [FOLDER] [--bench BENCH_STORAGE] [--repeat N]

FOLDER defaults to bench/out/wheel-stores (made by generate_wheel_stores.py
when missing). BENCH_STORAGE defaults to build/release/bin/bench_storage; when
it exists, its strict-reader figures are taken from one run of it and the
ratios printed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def ours(bench, folder, repeat):
    """Milliseconds per folder of our reader, from one run of bench_storage:
    the best of `repeat` repetitions, as the CPython side takes its best."""
    with tempfile.TemporaryDirectory() as scratch:
        report_path = os.path.join(scratch, "report.json")
        subprocess.run(
            [bench, f"--stores={folder}", "--benchmark_filter=BM_StrictRead|BM_SafeLoadJson",
             f"--benchmark_repetitions={repeat}", f"--benchmark_out={report_path}",
             "--benchmark_out_format=json"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
    times = {}
    for run in report["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
        name = run.get("run_name", run["name"])
        times[name] = min(times.get(name, float("inf")), run["real_time"] * scale)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=os.path.join(HERE, "out", "wheel-stores"))
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bin", "bench_storage"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)

    if not os.path.isdir(folder) or not any(n.endswith(".json") for n in os.listdir(folder)):
        subprocess.run([sys.executable, os.path.join(HERE, "generate_wheel_stores.py"), folder], check=True)
    paths = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".json"))
    blobs = []
    for path in paths:
        with open(path, "rb") as f:
            blobs.append(f.read())
    size = sum(len(b) for b in blobs)

    def load_files():
        for path in paths:
            with open(path, encoding="utf-8") as f:
                json.load(f)

    def loads_bytes():
        for blob in blobs:
            json.loads(blob.decode("utf-8"))

    load_ms = best_of(args.repeat, load_files) * 1e3
    loads_ms = best_of(args.repeat, loads_bytes) * 1e3
    print(f"{len(paths)} stores, {size / 1e6:.1f} MB in {folder}")
    print(f"CPython {sys.version.split()[0]}")
    print(f"  json.load of the files:                      {load_ms:8.1f} ms")
    print(f"  json.loads of the bytes (decode and parse):  {loads_ms:8.1f} ms")

    if not os.path.exists(args.bench):
        print(f"(no {args.bench}: build it with `cmake --preset release && cmake --build build/release "
              "--target bench_storage` to print the ratios)")
        return
    times = ours(args.bench, folder, args.repeat)
    pairs = [("BM_SafeLoadJson", load_ms, "safe_load_json / json.load (files)"),
             ("BM_StrictRead", loads_ms, "parse_json / json.loads (in memory)")]
    for name, theirs, label in pairs:
        if name in times:
            ratio = times[name] / theirs
            verdict = "met" if ratio <= 0.5 else "MISSED"
            print(f"{label:40s} {times[name]:7.1f} ms vs {theirs:7.1f} ms = {ratio:.2f}x "
                  f"(target at most 0.5x: {verdict})")


if __name__ == "__main__":
    main()
