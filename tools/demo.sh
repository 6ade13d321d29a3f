#!/usr/bin/env bash
# `make demo`: packs the demo application's folder into build/demo/vantolex.exe and starts it
# under Wine, in a Wine prefix of its own (build/demo/wine-prefix), three times: the first start
# unpacks the folder, the second finds every file up to date, the third finds one file changed on
# disk and writes it again. The demo application is a console program, so its Launcher is one
# too: its standard output is the application's alone, and its exit status the application's.
# The third start is of a second Launcher of the same folder, packed with --launcher-lines, which
# shows what the walk did.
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
echo "== packing $app into $demo/vantolex.exe, and with --launcher-lines into $demo/vantolex-lines.exe"
"$build/host/vantolex-pack" pack --input-dir "$app" --exe demo-app.exe \
  --stub "$build/windows/launcher.exe" --output "$demo/vantolex.exe"
"$build/host/vantolex-pack" pack --input-dir "$app" --exe demo-app.exe \
  --stub "$build/windows/launcher.exe" --output "$demo/vantolex-lines.exe" --launcher-lines --quiet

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
echo "== first start: wine vantolex.exe (the files are new; only the application prints)"
$wine vantolex.exe
echo "(exit status $?)"
echo
echo "== second start: wine vantolex.exe hello \"two words\" (everything up to date)"
$wine vantolex.exe hello "two words"
echo "(exit status $?)"
echo
echo "== third start, after data\\greeting.txt was changed on disk: wine vantolex-lines.exe"
echo "changed by hand" >"$install_dir/data/greeting.txt"
$wine vantolex-lines.exe
echo "(exit status $?)"
echo
echo "The unpacked folder stays for the next start: $install_dir"
