#!/usr/bin/env bash
# The front end's checks in order: type check and build, the bundle budget,
# unit tests (Vitest), then the screen tests in Chromium (Playwright).
# Run `npm ci` in frontend/packages/dashboard first (scripts/setup does).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dash="$here/packages/dashboard"
cd "$dash"

echo "== front end: build"
# The API types come from the service's document: a route the screens do not
# follow fails the type check.
npm run --silent gen:api
npx --no-install tsc --noEmit
# scripts/test has built dist/ already, before the window tests.
if [ "${QUILLMARROW_FRONTEND_BUILT:-}" != 1 ]; then
  npx --no-install vite build
fi

echo "== front end: bundle size"
"$here/../bench/frontend_bundle_size.sh"

echo "== front end: unit tests"
npx --no-install vitest run

echo "== front end: screen tests (screenshots in $dash/test-artifacts)"
export TZ=UTC
# Two test files at a time: each spends most of its time waiting on its
# service and browser, so two keep two cores busy.
node --test --test-concurrency=2 --test-reporter=spec tests/e2e/*.test.mjs
