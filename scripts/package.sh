#!/usr/bin/env bash
# Builds the programs (Release) and the Debian packages zeb-server and
# zeb-client into dist/, from the install rules (cmake/install.cmake).
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
dir=${1:-build-pkg}
# The prefix of the packages: the install directories follow Debian's
# layout (zebbuild's TLS module in /usr/lib/<multiarch>/zebbuild).
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF -DQX_BENCH=OFF -DQX_FUZZ=OFF \
      -DQX_SANITIZE= -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$dir" -j2
rm -rf dist
mkdir -p dist
cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$PWD/dist"
rm -rf dist/_CPack_Packages
ls -1 dist/*.deb
