#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and checks them: every
# file is in its package and nothing else is, the control data (library
# dependencies, conffiles, maintainer scripts), a real build between the
# server and the client extracted into a scratch root (dpkg -x), the
# systemd unit (systemd-analyze verify), the man pages (groff, warnings as
# errors), the bash completion, and cmake --install under another prefix.
# Usage: scripts/package_check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
dir=${1:-build-pkg}

bash scripts/package.sh "$dir"

fail() {
  echo "package_check: $*" >&2
  exit 1
}

source scripts/server_lib.sh
work=$(mktemp -d)
cleanup() {
  stop_zeb_server
  rm -rf "$work"
}
trap cleanup EXIT

server_deb=$(ls dist/zeb-server_*.deb)
client_deb=$(ls dist/zeb-client_*.deb)

# --- contents: exactly these files (directories aside) ----------------------
check_contents() {
  local deb=$1
  shift
  local got want
  got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "$deb: files differ from the list (< missing, > unexpected)"
  fi
}
check_contents "$server_deb" \
  /usr/sbin/zebServer \
  /usr/lib/systemd/system/zebserver.service \
  /usr/lib/tmpfiles.d/zebserver.conf \
  /etc/pam.d/zebserver \
  /etc/default/zebserver \
  /etc/logrotate.d/zebserver \
  /usr/share/bash-completion/completions/zebServer \
  /usr/share/doc/zeb-server/examples/haproxy-zebserver.cfg \
  /usr/share/man/man8/zebServer.8
check_contents "$client_deb" \
  /usr/bin/zebbuild \
  /usr/bin/zebMKSecure \
  /usr/bin/zebgencat \
  "/usr/lib/$(gcc -print-multiarch)/zebbuild/zebbuild-tls.so" \
  /usr/share/bash-completion/completions/zebbuild \
  /usr/share/man/man1/zebbuild.1 \
  /usr/share/man/man1/zebMKSecure.1 \
  /usr/share/man/man1/zebgencat.1

# --- control data -------------------------------------------------------------
for deb in "$server_deb" "$client_deb"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  # The C++ runtime is a shared library the package depends on.
  case $depends in
    *libstdc++6*) ;;
    *) fail "$deb: Depends lacks libstdc++6: $depends" ;;
  esac
done
case $(dpkg-deb --field "$server_deb" Depends) in
  *libpam0g*) ;;
  *) fail "$server_deb: Depends lacks libpam0g" ;;
esac
# zebbuild loads the TLS library through its module, which the tools see.
case $(dpkg-deb --field "$client_deb" Depends) in
  *libssl*) ;;
  *) fail "$client_deb: Depends lacks libssl" ;;
esac
mkdir "$work/control"
dpkg-deb --control "$server_deb" "$work/control"
for f in postinst prerm postrm; do
  [ -x "$work/control/$f" ] || fail "$server_deb: no executable $f"
  sh -n "$work/control/$f" || fail "$server_deb: $f is not a valid shell script"
done
want_conffiles=$'/etc/default/zebserver\n/etc/logrotate.d/zebserver\n/etc/pam.d/zebserver'
[ "$(sort "$work/control/conffiles")" = "$want_conffiles" ] ||
  fail "$server_deb: conffiles are $(cat "$work/control/conffiles")"
mkdir "$work/client-control"
dpkg-deb --control "$client_deb" "$work/client-control"
for f in postinst prerm postrm conffiles; do
  [ ! -e "$work/client-control/$f" ] || fail "$client_deb: has a $f"
done

# --- a real build with the extracted programs -------------------------------
root="$work/root"
dpkg -x "$server_deb" "$root"
dpkg -x "$client_deb" "$root"
server="$root/usr/sbin/zebServer"
client="$root/usr/bin/zebbuild"
mkdir -p "$work/srv" "$work/log" "$work/cli"
chmod 1777 "$work/srv"
log="$work/log/zebServer.log"

ZEB_SERVER_LOG="$log" start_zeb_server "$server" "$work/srv" "$log" "$work/server.out" -a 0 ||
  true
[ -n "$port" ] || { cat "$work/server.out" >&2; fail "the extracted zebServer did not start"; }
[ ! -e "$work/srv/zebServer.log" ] || fail "the log went to the working directory"

cd "$work/cli"
"$client" -h "127.0.0.1@$port" -b true </dev/null >"$work/build1.out" 2>&1 ||
  { cat "$work/build1.out" >&2; fail "zebbuild -b true failed"; }
printf 'hello, packages\n' >in.txt
printf '#!/bin/sh\ntr a-z A-Z <in.txt >out.txt\n' >upcase.sh
"$client" -h "127.0.0.1@$port" -b upcase.sh -ft upcase.sh -i in.txt -o out.txt \
    </dev/null >"$work/build2.out" 2>&1 ||
  { cat "$work/build2.out" >&2; fail "zebbuild with an input and an output file failed"; }
[ "$(cat out.txt)" = "HELLO, PACKAGES" ] || fail "out.txt holds '$(cat out.txt)'"
# The extracted zebbuild finds its TLS module: against this plain server,
# -tls ends with "did not answer with TLS", not with a module that is missing.
if "$client" -h "127.0.0.1@$port" -tls -testServer </dev/null >"$work/tls.out" 2>&1 ||
   ! grep -q ZEBE-165 "$work/tls.out"; then
  cat "$work/tls.out" >&2
  fail "zebbuild -tls did not reach the handshake"
fi
cd "$repo"
stop_zeb_server
echo "package_check: a real build ran between the extracted programs on port $port"

# --- the systemd unit -------------------------------------------------------
# verify checks that ExecStart's program exists, so the unit is checked
# with the path of the extracted one, and the documentation with the
# extracted man pages. It reports problems but exits 0 on some of them:
# any output fails.
mkdir "$work/unit"
sed "s|/usr/sbin/zebServer|$server|" "$root/usr/lib/systemd/system/zebserver.service" \
  >"$work/unit/zebserver.service"
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/unit/zebserver.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# --- tmpfiles.d: the build root and the log directory ------------------------
# In a root of their own, with this system's users and groups.
mkdir -p "$work/tmpfiles/etc"
cp /etc/passwd /etc/group "$work/tmpfiles/etc/"
systemd-tmpfiles --root="$work/tmpfiles" --create "$root/usr/lib/tmpfiles.d/zebserver.conf" ||
  fail "systemd-tmpfiles --create failed"
got=$(stat -c '%a %U %G' "$work/tmpfiles/var/lib/zebserver" "$work/tmpfiles/var/log/zebserver")
[ "$got" = $'1777 root root\n750 root adm' ] || fail "tmpfiles.d made: $got"

# --- man pages, warnings as errors ------------------------------------------
for page in "$root"/usr/share/man/man1/*.1 "$root"/usr/share/man/man8/*.8; do
  out=$(groff -man -ww -z "$page" 2>&1) || fail "$page: groff failed: $out"
  [ -z "$out" ] || fail "$page: $out"
done

# --- bash completion --------------------------------------------------------
completion="$root/usr/share/bash-completion/completions/zebbuild"
got=$(bash -c 'source "$1"; COMP_WORDS=(zebbuild -testS); COMP_CWORD=1; _zebbuild
               echo "${COMPREPLY[*]}"' _ "$completion")
[ "$got" = "-testServer" ] || fail "completion of -testS gave '$got'"
completion="$root/usr/share/bash-completion/completions/zebServer"
got=$(bash -c 'source "$1"; COMP_WORDS=(zebServer --allow); COMP_CWORD=1; _zebServer
               echo "${COMPREPLY[*]}"' _ "$completion")
[ "$got" = "--allow-root-logon" ] || fail "completion of --allow gave '$got'"

# --- cmake --install: DESTDIR and another prefix ----------------------------
DESTDIR="$work/inst" cmake --install "$dir" --prefix /opt/zeb >/dev/null
for f in opt/zeb/bin/zebbuild opt/zeb/bin/zebMKSecure opt/zeb/bin/zebgencat \
         opt/zeb/sbin/zebServer etc/pam.d/zebserver etc/default/zebserver \
         etc/logrotate.d/zebserver opt/zeb/lib/tmpfiles.d/zebserver.conf \
         opt/zeb/share/man/man8/zebServer.8 \
         opt/zeb/share/bash-completion/completions/zebServer \
         opt/zeb/share/doc/zeb-server/examples/haproxy-zebserver.cfg \
         "opt/zeb/lib/$(gcc -print-multiarch)/zebbuild/zebbuild-tls.so"; do
  [ -f "$work/inst/$f" ] || fail "cmake --install: no $f"
done
grep -q '^ExecStart=/opt/zeb/sbin/zebServer ' "$work/inst/opt/zeb/lib/systemd/system/zebserver.service" ||
  fail "cmake --install: the unit does not start /opt/zeb/sbin/zebServer"
[ "$(find "$work/inst" -type f | wc -l)" -eq 17 ] ||
  fail "cmake --install: unexpected files: $(find "$work/inst" -type f)"

echo "package_check: ok ($(basename "$server_deb"), $(basename "$client_deb"))"
