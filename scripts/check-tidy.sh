#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the library, the
# platform stand-ins and the tools, and fails on any finding. It reads the
# compilation database of the clang preset, configuring that preset first
# when build/clang has none.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QUORIN_TIDY_BUILD_DIR:-build/clang}
if [ ! -f "$build_dir/compile_commands.json" ]; then
  cmake --preset clang >/dev/null
fi
mapfile -t sources < <(git ls-files -- 'socketwrapper/*.cpp' 'platform/*.cpp' 'tools/*.cpp')
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# One file per process: run over several files at once, clang-tidy 14's
# analyzer reports va_list uses in later files that it does not report alone.
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P 8 -n 1 clang-tidy -p "$build_dir" --quiet >"$log" 2>&1 || status=1
if [ "$status" -ne 0 ] || grep -qE '(warning|error):' "$log"; then
  grep -E -A3 '(warning|error):' "$log" >&2 || cat "$log" >&2
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} sources, no findings"
