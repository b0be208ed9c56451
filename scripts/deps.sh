#!/usr/bin/env bash
# Installs what the build, the tests and the package check need, when it is
# missing (Debian): dpkg-dev and file for the packages' library
# dependencies, systemd for checking the unit, groff-base for the man pages,
# libssl-dev for the client's TLS, haproxy and openssl for the pool test and
# its benchmark (a balancer in front of several servers, with a test CA),
# socat and distcc for the references bench/compare.sh measures beside ours.
set -euo pipefail
need=()
for pkg in cmake g++ make libgtest-dev libgmock-dev libpam0g-dev clang libclang-rt-14-dev \
           dpkg-dev file systemd groff-base libssl-dev openssl haproxy socat distcc; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" </dev/null
fi
