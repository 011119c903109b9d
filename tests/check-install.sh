#!/usr/bin/env bash
# check-install.sh BUILD_DIR: installs the build into a scratch prefix and
# checks that the installed shell finds its installed script library, with
# no environment variable set and the source tree out of its reach.
set -eu
build=$1
prefix=$(mktemp -d /tmp/qor-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
echo 'puts [info library]; puts [encoding system]; puts [string toupper ok]' > "$prefix/t.qor"
out=$(env -u QOR_LIBRARY "$prefix/bin/qorsh" "$prefix/t.qor")
want="$prefix/lib/qor8.6"
if [ "$(echo "$out" | head -1)" != "$want" ]; then
  echo "installed qorsh uses library '$(echo "$out" | head -1)', expected '$want'"
  exit 1
fi
if ! strings "$prefix/lib/libqor.so" | grep -qx "$want"; then
  echo "the installed library's default directory was not rewritten"
  exit 1
fi
echo "1 passed, 0 failed"
