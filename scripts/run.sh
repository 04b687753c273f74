#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the libraries and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/tools/vidmorph ] && [ -f scripts/demo.sh ]; then
  exec bash scripts/demo.sh build
fi
echo "Built the libraries in build/. The vidmorph command is not part of the build yet."
