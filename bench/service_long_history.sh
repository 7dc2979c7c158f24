#!/usr/bin/env bash
# The long-history figures of the release service for a plain HTTP client
# (bench/service_long_history.mjs measures): for each number of events a
# ticker, a fresh workspace of that many tickers is laid in a temporary
# folder, measured and removed. Builds what is missing. --bin=DIR measures
# the service and workspace layer of another release build (an earlier
# checkout's build/release/bin) with this client.
#
#   taskset -c 5-7 bench/service_long_history.sh [--tickers=20] [--events=50,200,500] [--writes=10] [--bin=DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$here/build/release/bin"
tickers=20
events_list=50,200,500
passed=()
for arg in "$@"; do
  case "$arg" in
    --tickers=*) tickers="${arg#--tickers=}" ;;
    --events=*) events_list="${arg#--events=}" ;;
    --bin=*) bin="$(cd "${arg#--bin=}" && pwd)" ;;
    *) passed+=("$arg") ;;
  esac
done

if [[ "$bin" == "$here/build/release/bin" ]] && [[ ! -x "$bin/quillmarrow-service" || ! -x "$bin/lay_wheel_workspace" ]]; then
  (cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release -j 3 --target quillmarrow-service lay_wheel_workspace)
fi

workspace="$(mktemp -d "${TMPDIR:-/tmp}/qm-long-history-XXXXXX")"
trap 'rm -rf "$workspace"' EXIT
IFS=, read -ra counts <<< "$events_list"
for events in "${counts[@]}"; do
  "$bin/lay_wheel_workspace" "$workspace" --tickers="$tickers" --events="$events" >/dev/null
  bytes=$(du -sb "$workspace/data" | cut -f1)
  QM_SERVICE_BIN="$bin/quillmarrow-service" TZ=UTC \
    node "$here/bench/service_long_history.mjs" --workspace="$workspace" --tickers="$tickers" --events="$events" \
      --records-bytes="$bytes" "${passed[@]+"${passed[@]}"}"
done
