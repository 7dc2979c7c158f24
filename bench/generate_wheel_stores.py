#!/usr/bin/env python3
"""Writes a folder of wheel-like stores for the storage benchmark.

Each file is one ticker's record in the store form (sorted keys, two-space
indent, non-ASCII as itself, final newline): share lots, open legs, cycles
and a long event log whose every event carries before and after snapshots of
the record's core fields, money as decimal text. The content is made from a
fixed seed, so every run writes the same bytes.

    bench/generate_wheel_stores.py [FOLDER] [--records N]

FOLDER defaults to bench/out/wheel-stores beside this script.
"""

import argparse
import json
import os
import random
import uuid

EVENT_KINDS = [
    "buy_shares", "sell_put", "sell_call", "buy_to_close", "expired", "assigned",
    "called_away", "roll", "adjust_basis", "note",
]
NOTES = [
    "Rolled out a week – premium was thin.",
    "Assigned at the strike; basis lowered by the premium.",
    "Earnings next week → kept the call far out.",
    "Covered call against 100 shares.",
    "Prix d'exercice révisé après l'annonce.",
    "",
]


def money(rng, low, high):
    return f"{rng.uniform(low, high):.2f}".rstrip("0").rstrip(".") or "0"


def new_uuid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def lot(rng, account):
    quantity = rng.choice([100, 200, 300, 500])
    return {
        "id": new_uuid(rng),
        "account_id": account,
        "instrument": "stock",
        "multiplier": 1,
        "quantity": quantity,
        "original_quantity": quantity,
        "cost_total": money(rng, 1000, 60000),
        "fees": money(rng, 0, 5),
        "acquired_at": f"2025-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
        "provenance": {"source": rng.choice(["manual", "put-assignment", "csv-import"])},
    }


def leg(rng, account):
    return {
        "id": new_uuid(rng),
        "account_id": account,
        "option_type": rng.choice(["put", "call"]),
        "strike": money(rng, 20, 600),
        "expiry": f"2026-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
        "contracts": rng.randint(1, 5),
        "multiplier": 100,
        "premium_per_share": money(rng, 0.1, 9),
        "opened_at": f"2026-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}T14:30:15.123456+00:00",
        "source_reference": None,
        "leg_group_id": None,
        "provenance": {"source": "manual"},
    }


def core(rng, accounts):
    lots = [lot(rng, rng.choice(accounts)) for _ in range(rng.randint(0, 3))]
    legs = [leg(rng, rng.choice(accounts)) for _ in range(rng.randint(0, 2))]
    return {
        "state": rng.choice(["flat", "holding_shares", "short_put", "covered_call", "multi_leg"]),
        "archived": False,
        "shares": sum(item["quantity"] for item in lots),
        "share_cost_total": money(rng, 0, 90000),
        "gross_premium_collected": money(rng, 0, 9000),
        "realized_option_pnl": money(rng, -2000, 6000),
        "realized_stock_pnl": money(rng, -5000, 5000),
        "fees_paid": money(rng, 0, 300),
        "accounts": [{"id": a, "name": a.title() + " account", "broker": None, "external_id": None}
                     for a in accounts],
        "share_lots": lots,
        "open_options": legs,
        "open_option": legs[0] if legs else None,
        "current_cycle": {
            "id": new_uuid(rng),
            "started_at": "2026-01-05T14:30:15+00:00",
            "capital_basis": money(rng, 0, 90000),
            "basis_adjustment_remaining": money(rng, 0, 900),
            "unallocated_option_pnl": money(rng, 0, 300),
            "by_account": {a: {"basis_adjustment_remaining": money(rng, 0, 900),
                               "unallocated_option_pnl": money(rng, 0, 300)} for a in accounts},
        },
        "completed_cycles": [],
        "review": {"required": rng.random() < 0.1, "reasons": []},
    }


def record(rng, ticker, events):
    accounts = rng.sample(["default", "ira", "taxable", "joint"], rng.randint(1, 3))
    log = []
    for i in range(events):
        day = f"2026-{1 + i * 11 // max(events, 1):02d}-{rng.randint(1, 28):02d}"
        log.append({
            "id": new_uuid(rng),
            "kind": rng.choice(EVENT_KINDS),
            "timestamp": f"{day}T{rng.randint(13, 20):02d}:{rng.randint(0, 59):02d}:15.{rng.randint(0, 999999):06d}+00:00",
            "date": day,
            "effective_date": day,
            "mutation_id": new_uuid(rng) if rng.random() < 0.5 else None,
            "reversible": rng.random() < 0.8,
            "reversed_by": None,
            "details": {
                "account_id": rng.choice(accounts),
                "quantity": rng.randint(1, 10),
                "price": money(rng, 0.05, 600),
                "fees": money(rng, 0, 5),
                "note": rng.choice(NOTES),
                "delta": rng.uniform(-1, 1),
                "policy": {"status": rng.choice(["pass", "warning", "blocked"]), "checks": []},
            },
            "before": core(rng, accounts),
            "after": core(rng, accounts),
        })
    result = core(rng, accounts)
    result.update({
        "schema_version": 3,
        "record_id": new_uuid(rng),
        "ticker": ticker,
        "events": log,
    })
    return result


def ticker_name(index):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    name = ""
    index += 26 * 26
    while index:
        index, rest = divmod(index, 26)
        name = letters[rest] + name
    return name


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=os.path.join(here, "out", "wheel-stores"))
    parser.add_argument("--records", type=int, default=100)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    rng = random.Random(20261005)
    total = 0
    for i in range(args.records):
        ticker = ticker_name(i)
        text = json.dumps(record(rng, ticker, rng.randint(20, 100)), indent=2, sort_keys=True,
                          ensure_ascii=False) + "\n"
        path = os.path.join(args.folder, f"wheel_{ticker}.json")
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        total += len(text.encode("utf-8"))
    print(f"wrote {args.records} stores, {total / 1e6:.1f} MB, in {args.folder}")


if __name__ == "__main__":
    main()
