"""Medians of bench/side_by_side.sh's runs, the earlier build beside this one.

    python3 bench/side_by_side.py FOLDER
"""
import glob
import re
import statistics
import sys

folder = sys.argv[1]

# (figure, benchmark, pattern, which match in a run's output)
FIGURES = [
    ("one ticker of 200 events: HTTP write, ms", "long", r"HTTP write / \(mutation \+ sending its answer\)\s+[\d.]+\s+\(([\d.]+) ms", 0),
    ("one ticker of 500 events: HTTP write, ms", "long", r"HTTP write / \(mutation \+ sending its answer\)\s+[\d.]+\s+\(([\d.]+) ms", 1),
    ("one ticker of 1,000 events: HTTP write, ms", "long", r"HTTP write / \(mutation \+ sending its answer\)\s+[\d.]+\s+\(([\d.]+) ms", 2),
    ("one ticker of 1,000 events: first snapshot, ms", "long", r"first snapshot after start / cold status pass\s+[\d.]+\s+\(([\d.]+) ms", 2),
    ("cold status pass / CPython json.load", "wheel", r"all-positions status \(nothing kept\) / CPython json.load\s+([\d.]+)", 0),
    ("cold status pass, ms", "wheel", r"cold_pass_ms=([\d.]+)", 0),
    ("snapshot after one write, ms", "wheel", r"snapshot_after_write_ms=([\d.]+)", 0),
    ("fresh wheel_manager status, s", "status", r"wheel_manager status ([\d.]+) s", 0),
    ("fresh wheel_manager status, MB", "status", r"wheel_manager status [\d.]+ s (\d+) KB", 0),
]
for i, workspace in enumerate(["20 × 200", "20 × 500"]):
    for client in ["window", "plain"]:
        FIGURES += [
            (f"{workspace}, {client}: first control room, s", client, r"first control room ([\d.]+) s", i),
            (f"{workspace}, {client}: one write through the API, ms", client, r"one write median ([\d.]+) ms", i),
            (f"{workspace}, {client}: service memory, MB", client, r"after 10 writes ([\d.]+) MB", i),
        ]
for events in ["200", "500"]:
    FIGURES += [
        (f"20 × {events}: first paint (snapshot answered and parsed), ms", "paint" + events, r"answered and parsed in ([\d.]+) ms", 0),
        (f"20 × {events}: click to the painted window, ms", "paint" + events, r"rounds on \d+ tickers: median ([\d.]+) ms", 0),
    ]


def values(benchmark, side, pattern, index):
    found = []
    for path in sorted(glob.glob(f"{folder}/{benchmark}.{side}.*.txt")):
        with open(path, encoding="utf-8") as file:
            matches = re.findall(pattern, file.read())
        if len(matches) > index:
            value = float(matches[index])
            found.append(value / 1000 if pattern.endswith("KB") else value)
    return found


print(f"{'figure':62s} {'before':>10s} {'now':>10s} {'now/before':>10s}")
for name, benchmark, pattern, index in FIGURES:
    before, now = values(benchmark, "before", pattern, index), values(benchmark, "now", pattern, index)
    if not before or not now:
        continue
    b, n = statistics.median(before), statistics.median(now)
    places = 3 if name.endswith(", s") else 2
    print(f"{name:62s} {b:10.{places}f} {n:10.{places}f} {n / b if b else float('nan'):10.2f}")
for side in ["before", "now"]:
    digests = set()
    for path in glob.glob(f"{folder}/status.{side}.*.txt"):
        with open(path, encoding="utf-8") as file:
            digests.update(re.findall(r"answer digest (\w+)", file.read()))
    if digests:
        print(f"wheel_manager status answer digest, {side}: {', '.join(sorted(digests))}")
