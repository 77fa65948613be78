#!/usr/bin/env bash
# Runs the browser tests against a built server binary (build/velmora unless
# VELMORA_BINARY names another). Screenshots and temporary data go to
# build/test-artifacts/ (or VELMORA_ARTIFACTS); the data directories and
# browser profiles of the run before are removed first, so they do not pile up
# while the last run's stay for a look after a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${VELMORA_BINARY:-build/velmora}
if [ ! -x "$binary" ]; then
  echo "e2e: $binary does not exist; build it first (make build)" >&2
  exit 1
fi
if [ ! -d web/node_modules/playwright-core ]; then
  echo "e2e: web/node_modules is missing; run ./scripts/setup first" >&2
  exit 1
fi
artifacts=${VELMORA_ARTIFACTS:-build/test-artifacts}
mkdir -p "$artifacts"
find "$artifacts" -mindepth 1 -maxdepth 1 -type d \( -name 'e2e-*-data-*' -o -name 'e2e-*-chromium-*' \) \
  -exec rm -rf {} +
# A test file mostly waits on its server and its browser: one file more than
# there are cores keeps each core busy (node's own default is one fewer, which
# on two cores runs the files one after another). E2E_JOBS sets another number.
jobs=${E2E_JOBS:-$(( $(nproc) + 1 ))}
exec node --test --test-concurrency="$jobs" --test-reporter=spec tests/e2e/*.test.mjs
