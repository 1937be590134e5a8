#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# No include of rtp-probe runs from a lower layer to a higher one.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/check-layers.sh
