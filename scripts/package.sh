#!/usr/bin/env bash
# Builds the programs (Release) and the Debian packages zeb-server and
# zeb-client into dist/, from the install rules (cmake/install.cmake).
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
dir=${1:-build-pkg}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF -DQX_BENCH=OFF -DQX_FUZZ=OFF \
      -DQX_SANITIZE=
cmake --build "$dir" -j2
rm -rf dist
mkdir -p dist
cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$PWD/dist"
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
