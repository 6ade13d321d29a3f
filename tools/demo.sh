#!/usr/bin/env bash
# `make demo`: packs the demo application's folder into build/demo/vantolex.exe and starts it
# under Wine, in a Wine prefix of its own (build/demo/wine-prefix), three times: the first start
# unpacks the folder, the second finds every file up to date, the third finds one file changed on
# disk and writes it again. Each start ends with the "executing" line and the application's
# own output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTOLEX_BUILD_DIR:-$PWD/build}  # the trees that `make` builds

demo=$build/demo
app=$demo/app
prefix=$demo/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
# Without address-space randomisation, so that a start never loses the toss that tools/wine/run
# explains; a user's own `wine vantolex.exe` behaves the same otherwise.
wine="setarch -R /usr/lib/wine/wine64"

# The folder that the Launcher carries: the demo program and its data files.
rm -rf "$app"
mkdir -p "$app"
cp "$build/windows/demo/demo-app.exe" "$app/"
cp -r demo/data "$app/"
echo "== packing $app into $demo/vantolex.exe"
"$build/host/vantolex-pack" pack --input-dir "$app" --exe demo-app.exe \
  --stub "$build/windows/launcher.exe" --output "$demo/vantolex.exe"

[ -f "$prefix/system.reg" ] || echo "== creating the Wine prefix $prefix (once; this takes a while)"
wine_server=$PWD/tools/wine/server
"$wine_server" "$prefix" start
trap '"$wine_server" "$prefix" stop' EXIT

# The Launcher unpacks into its install folder in the prefix user's local application-data
# folder: by default the main executable's name without its extension. Start from nothing, so
# that the first start has everything to write.
local_dir=$(echo "$prefix"/drive_c/users/*/AppData/Local)
install_dir=$local_dir/demo-app
rm -rf "$install_dir"

cd "$demo"
echo
echo "== first start: wine vantolex.exe (the files are new, so they are written without a line)"
$wine vantolex.exe
echo
echo "== second start: wine vantolex.exe hello \"two words\" (everything up to date)"
$wine vantolex.exe hello "two words"
echo
echo "== third start, after data\\greeting.txt was changed on disk: wine vantolex.exe"
echo "changed by hand" >"$install_dir/data/greeting.txt"
$wine vantolex.exe
echo
echo "The unpacked folder stays for the next start: $install_dir"
