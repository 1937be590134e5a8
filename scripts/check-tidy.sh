#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs clang-tidy with the checks of .clang-tidy over every source of the
# project: the library, the platform stand-ins, the tools, the tests, testkit,
# the benchmarks and the fuzz targets; fails on any finding. It reads the
# compilation databases of the clang and fuzz presets, configuring a preset
# first when its database lacks a source.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each source is read with the flags of the preset that builds it: the fuzz
# targets build only in the fuzz preset, everything else in the clang one.
build_dir=${QUORIN_TIDY_BUILD_DIR:-build/clang}
fuzz_build_dir=${QUORIN_TIDY_FUZZ_BUILD_DIR:-build/fuzz}
mapfile -t sources < <(git ls-files -- 'socketwrapper/*.cpp' 'platform/*.cpp' 'tools/*.cpp' \
  'testkit/*.cpp' 'tests/*.cpp' 'bench/*.cpp')
mapfile -t fuzz_sources < <(git ls-files -- 'fuzz/*.cpp')

# The sources of `dir`'s database that are not in it. A source the build does
# not compile has no entry, and clang-tidy would guess its flags from a
# neighbour's (for the benchmarks: when their libraries were not found).
not_in_database() {
  local dir=$1
  shift
  for source in "$@"; do
    grep -qF "\"file\": \"$PWD/$source\"" "$dir/compile_commands.json" 2>/dev/null ||
      echo "$source"
  done
}

# Configures `preset` into `dir` when its database lacks one of the sources
# (a new file, or none configured yet), and fails when it still does.
require_database() {
  local preset=$1 dir=$2
  shift 2
  if [ -n "$(not_in_database "$dir" "$@")" ]; then
    cmake --preset "$preset" -B "$dir" >/dev/null
  fi
  local missing
  mapfile -t missing < <(not_in_database "$dir" "$@")
  if [ ${#missing[@]} -ne 0 ]; then
    printf '  %s\n' "${missing[@]}" >&2
    echo "clang-tidy: not in $dir/compile_commands.json; the benchmarks need" \
      "scripts/install-deps.sh --bench before the preset is configured" >&2
    exit 1
  fi
}

require_database clang "$build_dir" "${sources[@]}"
require_database fuzz "$fuzz_build_dir" "${fuzz_sources[@]}"

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# One file per process: run over several files at once, clang-tidy 14's
# analyzer reports va_list uses in later files that it does not report alone.
status=0
# shellcheck disable=SC2016 # $0 and $1 are the inner shell's: a database and a source.
{
  for source in "${sources[@]}"; do echo "$build_dir $source"; done
  for source in "${fuzz_sources[@]}"; do echo "$fuzz_build_dir $source"; done
} | xargs -P 8 -L 1 sh -c 'exec clang-tidy --quiet -p "$0" "$1"' >"$log" 2>&1 || status=1
if [ "$status" -ne 0 ] || grep -qE '(warning|error):' "$log"; then
  grep -E -A3 '(warning|error):' "$log" >&2 || cat "$log" >&2
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: $((${#sources[@]} + ${#fuzz_sources[@]})) sources, no findings"
