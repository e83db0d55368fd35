#!/usr/bin/env bash
# Runs a command in a private mount namespace whose /etc/resolv.conf names three name servers on loopback
# addresses and whose /etc/nsswitch.conf looks host names up in /etc/hosts and then DNS only. Meant to run inside
# netns-run.sh (a network namespace of its own), where nothing answers on those addresses but what the test binds:
# a test that binds them and never answers has a name server that never answers, and no query leaves the
# namespace.
#
#   silent-resolver.sh <command> [<argument>...]
#
# The command runs with KVR_SILENT_NAME_SERVERS set to the three addresses (separated by spaces). A look-up then
# waits 2 × 30 s per server, as long as the test holds the servers. Where the namespace or the mounts cannot be
# made, the script says why and exits 77, which ctest counts as a skip.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: silent-resolver.sh command [arguments...]" >&2
  exit 2
fi

servers="127.0.0.1 127.0.0.2 127.0.0.3"
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvr-resolver-XXXXXX")
trap 'rm -rf "$dir"' EXIT
{
  for server in $servers; do echo "nameserver $server"; done
  echo "options timeout:30 attempts:2"
} >"$dir/resolv.conf"
echo "hosts: files dns" >"$dir/nsswitch.conf"
chmod 644 "$dir/resolv.conf" "$dir/nsswitch.conf"

if ! command -v unshare >/dev/null 2>&1; then
  echo "skipped: cannot make a private name server (no unshare)"
  exit 77
fi
export KVR_SILENT_NAME_SERVERS=$servers KVR_RESOLVER_DIR=$dir
# The mounts are made inside the new namespace and vanish with it; the command's status is the script's.
unshare -m --propagation private bash -c '
  for file in resolv.conf nsswitch.conf; do
    if ! out=$(mount --bind "$KVR_RESOLVER_DIR/$file" "/etc/$file" 2>&1); then
      echo "skipped: cannot make a private name server (mount /etc/$file: $out)"
      exit 77
    fi
  done
  exec "$@"
' silent-resolver "$@"
status=$?
if [ "$status" -eq 1 ] && ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: cannot make a private name server (unshare -m refused)"
  exit 77
fi
exit "$status"
