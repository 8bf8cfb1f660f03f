#!/usr/bin/env bash
# Builds the consumer program beside this script against an installed kelsor
# twice, through its CMake package and through pkg-config, with warnings as
# errors, and runs both builds.
#
#   build_consumer.sh --install BUILD   install BUILD's component dev into a
#                                       temporary prefix, and build against it
#   build_consumer.sh PREFIX [ROOT]     kelsor installed under PREFIX (/usr), or
#                                       unpacked into ROOT (its files in ROOT/PREFIX)
#
# CXX names the compiler (c++ by default).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What a step printed is shown when it fails.
quietly() {
  "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; return 1; }
}

if [[ "${1:-}" == --install ]]; then
  prefix=$work/prefix
  root=
  quietly cmake --install "$2" --prefix "$prefix" --component dev
else
  prefix=${1:?usage: build_consumer.sh --install BUILD | PREFIX [ROOT]}
  root=${2:-}
fi
files=$root$prefix
cxx=${CXX:-c++}
flags=(-O2 -Wall -Wextra -Wpedantic -Werror)

echo "== find_package(kelsor) in $files"
quietly cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_PREFIX_PATH="$files"
found=$(sed -n 's/^kelsor_DIR:[A-Z]*=//p' "$work/cmake/CMakeCache.txt")
echo "kelsor_DIR: $found"
if [[ "$found" != "$files"/* ]]; then
  echo "the CMake package found is not the one in $files" >&2
  exit 1
fi
quietly cmake --build "$work/cmake"
"$work/cmake/kelsor_consumer"

echo "== pkg-config kelsor in $files"
if [[ -z "$root" && "$prefix" == /usr ]]; then
  : # installed: pkg-config must find it where it looks by default
else
  pc=$(find "$files"/lib* -path '*/pkgconfig/kelsor.pc' -print -quit)
  if [[ -z "$pc" ]]; then
    echo "no kelsor.pc under $files" >&2
    exit 1
  fi
  # This kelsor.pc and no other; an unpacked one names its files from /.
  export PKG_CONFIG_LIBDIR=${pc%/kelsor.pc}
  if [[ -n "$root" ]]; then
    export PKG_CONFIG_SYSROOT_DIR=$root
  fi
fi
kelsor_flags=$(pkg-config --cflags --libs kelsor)
echo "pkg-config: $kelsor_flags"
# The header is C++20: the compiler's default may be older.
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 "${flags[@]}" -o "$work/kelsor_consumer" "$here/main.cpp" $kelsor_flags
"$work/kelsor_consumer"
