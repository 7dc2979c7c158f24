#!/usr/bin/env bash
# From a click on "Record shares" to the painted window, in Chromium, on 20
# tickers of 200 wheel events each (or as given), through the release build of the local
# service (bench/frontend_record_paint.mjs measures; this lays the workspace
# in a fresh temporary folder, builds what is missing and removes the folder
# afterwards). Prints the medians against the 300 ms target; exits 0 whether
# or not it is met. --tickers=N and --events=N set the workspace (20 and
# 200); other arguments go to the .mjs (--rounds=N, --trace=FILE).
#
#   taskset -c 5-7 bench/frontend_record_paint.sh [--events=500] [--rounds=5]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dash="$here/frontend/packages/dashboard"
bin="$here/build/release/bin"
tickers=20
events=200
passed=()
for arg in "$@"; do
  case "$arg" in
    --tickers=*) tickers="${arg#--tickers=}" ;;
    --events=*) events="${arg#--events=}" ;;
    *) passed+=("$arg") ;;
  esac
done

if [[ ! -x "$bin/quillmarrow-service" || ! -x "$bin/lay_wheel_workspace" ]]; then
  (cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release -j 3 --target quillmarrow-service lay_wheel_workspace)
fi
if [[ ! -f "$dash/dist/index.html" ]] || [[ -n "$(find "$dash/src" "$dash/index.html" -newer "$dash/dist/index.html" -print -quit)" ]]; then
  (cd "$dash" && npx --no-install vite build >/dev/null)
fi

workspace="$(mktemp -d "${TMPDIR:-/tmp}/qm-record-paint-XXXXXX")"
trap 'rm -rf "$workspace"' EXIT
"$bin/lay_wheel_workspace" "$workspace" --tickers=$tickers --events=$events
QM_SERVICE_BIN="$bin/quillmarrow-service" TZ=UTC \
  node "$here/bench/frontend_record_paint.mjs" --workspace="$workspace" --tickers=$tickers "${passed[@]+"${passed[@]}"}"
