#!/usr/bin/env bash
# bench/make_corpus.sh [OUT_DIR]: builds the benchmark's application folder in OUT_DIR from real
# files that Debian ships (none written here): a main executable and 13 libraries from Wine's PE
# files, and a data folder of 58 files (Wine's fonts and code pages, the Unicode data files) in
# subfolders up to six levels deep. Packed, it is about as large as a real application's payload:
# 72 entries, about 16-17 MB, the largest stream about 5.5 MB (26.7 MB decoded).
# Without OUT_DIR (as `make bench` runs every bench/*.sh) it builds build/bench/corpus.
set -euo pipefail
out=${1:-${VANTOLEX_BUILD_DIR:-$PWD/build}/bench/corpus}
pe=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
wine=/usr/share/wine
ucd=/usr/share/unicode

rm -rf "$out"
mkdir -p "$out"

# place SOURCE DEST: one file, its folders made as needed.
place() {
  [ -f "$1" ] || { echo "make_corpus.sh: missing $1 (install the wine64 and unicode-data packages)" >&2; exit 1; }
  mkdir -p "$(dirname "$out/$2")"
  cp "$1" "$out/$2"
}

# The main executable: a Wine program that prints its usage and ends, so that every start of the
# Launcher also starts and waits for it at little and steady cost (hostname.exe, say, brings up
# the network stack and varies by a second).
place "$pe/fc.exe" vantolex.exe
for dll in mshtml shell32 comctl32 ole32 setupapi gdi32 advapi32 winhttp shlwapi uxtheme \
           ws2_32 imm32 version; do
  place "$pe/$dll.dll" "$dll.dll"
done

place "$wine/wine.inf" data/wine.inf
for f in tahoma tahomabd courier marlett symbol system fixedsys ms_sans_serif small_fonts; do
  place "$wine/fonts/$f.ttf" "data/fonts/$f.ttf"
done
for f in coure sserife smalle svgasys cvgasys jvgasys; do
  place "$wine/fonts/$f.fon" "data/fonts/bitmap/$f.fon"
done
for f in locale sortdefault normnfc normnfd normnfkc normnfkd normidna; do
  place "$wine/nls/$f.nls" "data/nls/$f.nls"
done
for f in 932 936 949 950 1252 437 850; do
  place "$wine/nls/c_$f.nls" "data/nls/codepages/c_$f.nls"
done
for f in 10000 10001 10002 10003 10008; do
  place "$wine/nls/c_$f.nls" "data/nls/codepages/mac/c_$f.nls"
done
for f in UnicodeData NamesList Blocks CaseFolding SpecialCasing Scripts PropList; do
  place "$ucd/$f.txt" "data/unicode/$f.txt"
done
for f in DerivedCoreProperties DerivedNormalizationProps DerivedAge; do
  place "$ucd/$f.txt" "data/unicode/props/$f.txt"
done
for f in LineBreak EastAsianWidth ScriptExtensions PropertyValueAliases; do
  place "$ucd/$f.txt" "data/unicode/props/derived/$f.txt"
done
for f in GraphemeBreakProperty WordBreakProperty SentenceBreakProperty; do
  place "$ucd/auxiliary/$f.txt" "data/unicode/props/derived/breaks/$f.txt"
done
for f in GraphemeBreakTest LineBreakTest WordBreakTest; do
  place "$ucd/auxiliary/$f.txt" "data/unicode/props/derived/breaks/tests/$f.txt"
done
for f in GraphemeBreakTest LineBreakTest WordBreakTest; do
  place "$ucd/auxiliary/$f.html" "data/unicode/props/derived/breaks/tests/$f.html"
done

files=$(find "$out" -type f | wc -l)
data=$(find "$out/data" -type f | wc -l)
[ "$files" -eq 72 ] && [ "$data" -eq 58 ] || {
  echo "make_corpus.sh: expected 72 files (58 in data), made $files ($data)" >&2
  exit 1
}
[ $# -gt 0 ] || echo "corpus in $out: $files files, $(du -sb "$out" | cut -f1) bytes"
