#!/usr/bin/env bash
# Gzipped size of the built front end (every .js and .css under dist/),
# against its budget of 250 KB (250,000 bytes). Builds dist/ first when it is
# missing or older than the sources; exits 1 when the budget is exceeded.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dash="$here/frontend/packages/dashboard"
budget=250000

if [[ ! -f "$dash/dist/index.html" ]] || [[ -n "$(find "$dash/src" "$dash/index.html" -newer "$dash/dist/index.html" -print -quit)" ]]; then
  (cd "$dash" && npx --no-install vite build >/dev/null)
fi

total=0
while IFS= read -r -d '' f; do
  size=$(gzip -9 -c "$f" | wc -c)
  printf '%8d  %s\n' "$size" "${f#"$dash/"}"
  total=$((total + size))
done < <(find "$dash/dist" -type f \( -name '*.js' -o -name '*.css' \) -print0 | sort -z)

printf 'frontend bundle gzipped: %d bytes (budget %d)\n' "$total" "$budget"
if (( total > budget )); then
  echo "frontend bundle is over its budget" >&2
  exit 1
fi
