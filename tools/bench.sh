#!/usr/bin/env bash
# Runs every benchmark script under bench/ in name order. Each prints its figures as ratios
# against a baseline that it measures in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for script in bench/*.sh; do
  echo "== $script"
  bash "$script" || status=1
done
exit $status
