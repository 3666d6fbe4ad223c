#!/usr/bin/env bash
# Installs what is needed, builds vexa-mcp and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVEXA_BUILD_TESTS=OFF >/dev/null
ninja -C build vexa-mcp >/dev/null
./build/vexa-mcp help
