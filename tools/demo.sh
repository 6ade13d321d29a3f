#!/usr/bin/env bash
# `make demo`: packs the demo application's folder into build/demo/vantolex.exe and starts that
# twice under Wine, in a Wine prefix of its own (build/demo/wine-prefix), so that the first start
# shows the files being written and the second shows them being skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

demo=$root/build/demo
app=$demo/app
launcher=$demo/vantolex.exe
prefix=$demo/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
wine=/usr/lib/wine/wine64

# The folder that the Launcher carries: the demo program and its data files.
rm -rf "$app"
mkdir -p "$app"
cp build/windows/demo/demo-app.exe "$app/"
cp -r demo/data "$app/"
build/host/vantolex-pack pack --input-dir "$app" --exe demo-app.exe --stub build/windows/launcher.exe \
  --output "$launcher"

if [ ! -f "$prefix/system.reg" ]; then
  echo "== creating the Wine prefix $prefix (once; this takes a while)"
  mkdir -p "$prefix"
  $wine wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's helper processes start with the first program and inherit its handles; give them none.
$wine cmd /c exit </dev/null >/dev/null 2>&1

# The Launcher unpacks into the prefix user's local application-data folder; start from nothing
# so that the first start has everything to write.
rm -rf "$prefix"/drive_c/users/*/AppData/Local/vantolex

cd "$demo"
echo
echo "== first start: wine vantolex.exe"
$wine vantolex.exe
echo
echo "== second start: wine vantolex.exe hello \"two words\""
$wine vantolex.exe hello "two words"
echo
echo "The unpacked folder stays for the next start:"
ls -d "$prefix"/drive_c/users/*/AppData/Local/vantolex
