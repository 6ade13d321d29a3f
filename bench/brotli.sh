#!/usr/bin/env bash
# Brotli decoding speed: ours against libbrotlidec, in MB/s of output, on Wine's PE files and on
# text. Needs the optimised host tree, build/host.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/host/bench/brotli_bench "${BROTLI_BENCH_ROUNDS:-5}"
