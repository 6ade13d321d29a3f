# Sourced by the benchmarks that run under Wine: the trees that `make bench` builds, the packer,
# and the benchmark prefix. Not a benchmark itself (tools/bench.sh runs only bench/*.sh).
build=${VANTOLEX_BUILD_DIR:-$PWD/build}
windows=$build/windows
pack=$build/host/vantolex-pack
prefix=$build/bench/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
# How every Wine process starts, as tools/wine/run starts it: without address-space randomisation,
# which otherwise now and then puts Wine's heap over the page its shared user data needs (see
# there). The benchmarks' Python parts take it from the environment.
export VANTOLEX_BENCH_WINE="setarch -R /usr/lib/wine/wine64"

# Stops the script when something it needs has not been built.
require_built() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || { echo "$(basename "$0"): $f is missing (run make bench)" >&2; exit 1; }
  done
}

# One persistent server for the script's run, stopped again when the script ends.
start_wine_server() {
  wine_server=$PWD/tools/wine/server
  "$wine_server" "$prefix" start
  trap '"$wine_server" "$prefix" stop' EXIT
}
