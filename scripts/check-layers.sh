#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when an include of rtp-probe runs from a lower layer to a higher one.
# The layers are the folders of tools/rtp_probe/, lowest first as listed
# below. A file may include its own layer and the layers beneath it, and
# names the folder in every include ("wire/rtp_packet.h"), so that each arrow
# can be read off its line. A source file at the top of tools/rtp_probe/ or
# in a folder that is no layer fails too.
set -euo pipefail
cd "$(dirname "$0")/.."

root=tools/rtp_probe
layers=(wire stats session report cli)

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

problems=0
fail() {
  echo "$1" >&2
  problems=$((problems + 1))
}

while IFS= read -r file; do
  relative=${file#"$root"/}
  if [ "$relative" = "${relative#*/}" ]; then
    fail "$file: a source at the top of $root; it belongs in a layer's folder"
    continue
  fi
  layer=${relative%%/*}
  rank=$(rank_of "$layer")
  if [ "$rank" -lt 0 ]; then
    fail "$file: $layer is not a layer (${layers[*]})"
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    included=${hit#*\"}
    included=${included%%\"*}
    target=${included%%/*}
    target_rank=$(rank_of "$target")
    if [ "$included" = "$target" ] || [ "$target_rank" -lt 0 ] || [[ "$included" == *..* ]]; then
      fail "$file:$line: \"$included\" names no layer"
    elif [ "$target_rank" -gt "$rank" ]; then
      fail "$file:$line: $layer includes \"$included\" of the higher layer $target"
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$problems" -gt 0 ]; then
  echo "layers: $problems includes or files out of place (order: ${layers[*]})" >&2
  exit 1
fi
echo "layers: no include runs up (${layers[*]})"
