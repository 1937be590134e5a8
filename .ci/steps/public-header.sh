#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The public header declares the API and the object's laid-out members, and
# no private member function: helpers belong to the implementation record in
# socketwrapper/src/. Any declaration with a parameter list below `private:`
# or `protected:` in class SocketWrapper fails here.
set -euo pipefail
cd "$(dirname "$0")/../.."

header=socketwrapper/include/SocketWrapper.h
found=$(awk '
  /^class [A-Z_]+ SocketWrapper / { inClass = 1; access = "private"; next }
  inClass && /^};/ { inClass = 0 }
  !inClass { next }
  { sub(/\/\/.*/, "") }
  /^ *(public|protected|private):/ { access = $1; sub(/:$/, "", access); next }
  access != "public" && /\(/ { print FILENAME ":" NR ":" $0 }
' "$header")
if ! grep -q '^class [A-Z_]* SocketWrapper ' "$header"; then
  echo "public-header: class SocketWrapper not found in $header" >&2
  exit 1
fi
if [ -n "$found" ]; then
  echo "private member functions declared in the public header:" >&2
  echo "$found" >&2
  exit 1
fi
echo "public-header: no private member function in $header"
