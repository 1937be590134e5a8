#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when any project source differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
[ ${#sources[@]} -eq 0 ] && exit 0
clang-format --dry-run --Werror "${sources[@]}"
