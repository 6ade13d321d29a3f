#!/usr/bin/env bash
# Fetches Debian's source package of the installed libbrotli-dev into build/deps/ and unpacks it,
# for the Windows tree's static encoder: the Windows packer then compresses with the very code
# the Linux packer links, so both write the same bytes.
#
# The source list is the machine's own apt configuration with every `deb` entry turned into
# `deb-src` (one-line *.list files and deb822 *.sources files; files renamed to anything else
# are off, as apt has them). apt fetches into lists and cache folders of its own under
# build/deps/apt, so the machine's apt state is never touched, and keeps its checks: the
# release file's signature, then the Sources index's and each downloaded file's checksums.
#
# The result is build/deps/brotli-VERSION/, and build/deps/brotli links to it; a second run ends
# at once while the installed version is the one it was fetched for.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=build/deps
apt_dir=$deps/apt

fail() {
  echo "fetch-brotli-source: $*" >&2
  exit 1
}

read -r package version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' \
  libbrotli-dev 2>/dev/null) || fail "libbrotli-dev is not installed (make deps installs it)"
# Which installed version build/deps/brotli was fetched for.
stamp=$deps/brotli.for
if [ -f "$deps/brotli/.unpacked" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

for tool in apt-get apt-config dpkg-source; do
  command -v "$tool" >/dev/null || fail "$tool is missing (make deps installs dpkg-dev)"
done

# The machine's source list and parts folder, wherever its apt configuration puts them.
eval "$(apt-config shell source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d)"
rm -rf "$apt_dir/sources.list.d"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
one_line_to_src() {
  sed -nE 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "$1"
}
if [ -f "$source_list" ]; then
  one_line_to_src "$source_list" >>"$apt_dir/sources.list"
fi
for f in "$source_parts"*.list "$source_parts"*.sources; do
  [ -f "$f" ] || continue
  case $f in
  *.list) one_line_to_src "$f" >"$apt_dir/sources.list.d/$(basename "$f")" ;;
  *.sources)
    sed -E 's/^[Tt]ypes:.*\<deb(-src)?\>.*/Types: deb-src/' "$f" \
      >"$apt_dir/sources.list.d/$(basename "$f")"
    ;;
  esac
done
if ! grep -qsE '^(deb-src|Types: deb-src)' "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*; then
  fail "no source for $package=$version: the apt configuration ($source_list, $source_parts) has no deb entry to turn into deb-src"
fi

apt_private=(
  -o "Dir::Etc::SourceList=$PWD/$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$PWD/$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$PWD/$apt_dir/lists"
  -o "Dir::Cache=$PWD/$apt_dir/cache"
)
log=$apt_dir/log
echo "fetching Debian's source package $package=$version into $deps (log: $log)"
# `update` succeeds with a warning when a mirror is unreachable; the Sources index it leaves is
# what counts, and `source` below says whether the version is in it.
if ! apt-get "${apt_private[@]}" -q update >"$log" 2>&1; then
  fail "no source for $package=$version: apt-get update of the deb-src entries failed ($(grep -E '^(E|W):' "$log" | head -n 1)); see $log"
fi
# A mirror that cannot be reached leaves only a warning; it explains a version not found below.
update_problem=$(grep -E '^(W|E): ' "$log" | head -n 1 || true)

# The installed version first. A mirror may list a version whose files it no longer serves (a
# security upload once superseded, or a mirror behind its index); then the newest other Debian
# revision of the same upstream release. Its encoder is the same code, and the Windows tree's
# encoder test compares its output byte for byte with the installed libbrotlienc's.
upstream=${version#*:}
upstream=${upstream%-*}
mapfile -t candidates < <(
  echo "$version"
  apt-cache "${apt_private[@]}" showsrc "$package" 2>>"$log" | sed -n 's/^Version: //p' |
    grep -vxF "$version" | while read -r v; do
      u=${v#*:}
      [ "${u%-*}" = "$upstream" ] && echo "$v"
    done | sort -rV
)
download=$apt_dir/download
fetched=
for candidate in "${candidates[@]}"; do
  rm -rf "$download"
  mkdir -p "$download"
  # apt fetches as its sandbox user, which must be able to write here.
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    chown _apt "$download"
  fi
  if (cd "$download" && apt-get "${apt_private[@]}" -q source --only-source --download-only \
    "$package=$candidate") >>"$log" 2>&1; then
    fetched=$candidate
    break
  fi
  if [ "$candidate" = "$version" ]; then
    why_exact=$(grep -E '^E:' "$log" | head -n 1)
  fi
done
if [ -z "$fetched" ]; then
  fail "no source for $package=$version (nor another Debian revision of $upstream) in the deb-src entries made from $source_list and $source_parts (${why_exact:-not listed}${update_problem:+; apt-get update: $update_problem}); see $log"
fi
if [ "$fetched" != "$version" ]; then
  echo "fetch-brotli-source: $package=$version is listed but not served (${why_exact#E: }); using $fetched, the same upstream release"
fi
target=$deps/$package-$fetched
dsc=$(echo "$download"/*.dsc)
[ -f "$dsc" ] || fail "apt-get source left no .dsc in $download; see $log"

# dpkg-source checks each file of the .dsc against the checksums the .dsc lists.
rm -rf "$target"
dpkg-source -x "$dsc" "$target" >>"$log" 2>&1 || fail "dpkg-source -x $dsc failed; see $log"
# dpkg-source leaves a copy of the upstream tarball beside the folder it unpacks into.
rm -f "$deps/${package}_$upstream.orig".tar.*
touch "$target/.unpacked"
ln -sfn "$package-$fetched" "$deps/brotli"
echo "$version" >"$stamp"
echo "unpacked $package $fetched into $target"
