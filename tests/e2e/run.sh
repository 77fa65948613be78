#!/usr/bin/env bash
# Runs the browser tests against a built server binary (build/velmora unless
# VELMORA_BINARY names another). Screenshots and temporary data go to
# build/test-artifacts/ (or VELMORA_ARTIFACTS).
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
mkdir -p "${VELMORA_ARTIFACTS:-build/test-artifacts}"
exec node --test --test-reporter=spec tests/e2e/*.test.mjs
