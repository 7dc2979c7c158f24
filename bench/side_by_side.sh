#!/usr/bin/env bash
# The long-history figures of two release builds, taken in turn and printed
# side by side with their medians and ratios: an earlier build (a checkout
# with its own build/release and front-end packages, say a git worktree of
# the commit before a change) against this one.
#
#   bench/side_by_side.sh BEFORE_TREE [--rounds=3] [--cores=4-7] [long wheel status window plain paint200 paint500]
#
# `long` is bench_long_history, `wheel` bench_wheel, `status` a fresh
# `wheel_manager status` on 200 tickers of 100 events (its answer's digest
# and memory too), `window` and `plain` bench/service_long_history.sh on
# 20 × 200 and 20 × 500 as the window and a plain client ask, `paint200` and
# `paint500` bench/frontend_record_paint.sh. Every benchmark by default.
# `window` and `plain` run this tree's client against both builds' services,
# so that a change of the client (what Node loads, say) is not read as one of
# the service; the others run each tree's own.
# The runs' outputs are left in a temporary folder named at the end.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ $# -lt 1 || ! -d "$1" ]]; then
  echo "usage: bench/side_by_side.sh BEFORE_TREE [--rounds=N] [--cores=LIST] [benchmark ...]" >&2
  exit 2
fi
before="$(cd "$1" && pwd)"
shift
rounds=3
cores=4-7
wanted=()
for arg in "$@"; do
  case "$arg" in
    --rounds=*) rounds="${arg#--rounds=}" ;;
    --cores=*) cores="${arg#--cores=}" ;;
    *) wanted+=("$arg") ;;
  esac
done
[[ ${#wanted[@]} -gt 0 ]] || wanted=(long wheel status window plain paint200 paint500)

out="$(mktemp -d "${TMPDIR:-/tmp}/qm-side-by-side-XXXXXX")"
status_workspace="$out/workspace"
for tree in "$before" "$here"; do
  if [[ ! -x "$tree/build/release/bin/quillmarrow-service" ]]; then
    (cd "$tree" && cmake --preset release >/dev/null && cmake --build --preset release -j 3)
  fi
done
if [[ " ${wanted[*]} " == *" status "* ]]; then
  "$here/build/release/bin/lay_wheel_workspace" "$status_workspace" --tickers=200 --events=100 >/dev/null
fi

for round in $(seq 1 "$rounds"); do
  for what in "${wanted[@]}"; do
    for side in before now; do
      tree="$before"
      [[ $side == now ]] && tree="$here"
      file="$out/$what.$side.$round.txt"
      bin="$tree/build/release/bin"
      case "$what" in
        long) taskset -c "$cores" "$bin/bench_long_history" >"$file" 2>&1 ;;
        wheel) taskset -c "$cores" "$bin/bench_wheel" >"$file" 2>&1 ;;
        status)
          MARROWKIT_DATA_DIR="$status_workspace/data" QUILLMARROW_PRODUCT_DATA_DIR="$status_workspace/product" \
            QUILLMARROW_SUPPORT_DIR="$status_workspace/support" TZ=UTC \
            /usr/bin/time -f "wheel_manager status %e s %M KB" taskset -c "$cores" "$bin/wheel_manager" status \
            2>"$file" | sha256sum | sed 's/^/answer digest /' >>"$file" ;;
        window) taskset -c "$cores" "$here/bench/service_long_history.sh" --bin="$bin" --events=200,500 --window >"$file" 2>&1 ;;
        plain) taskset -c "$cores" "$here/bench/service_long_history.sh" --bin="$bin" --events=200,500 >"$file" 2>&1 ;;
        paint200) (cd "$tree" && taskset -c "$cores" bench/frontend_record_paint.sh --events=200) >"$file" 2>&1 ;;
        paint500) (cd "$tree" && taskset -c "$cores" bench/frontend_record_paint.sh --events=500) >"$file" 2>&1 ;;
        *) echo "unknown benchmark: $what" >&2; exit 2 ;;
      esac
    done
  done
done
rm -rf "$status_workspace"
python3 "$here/bench/side_by_side.py" "$out"
echo "outputs: $out"
