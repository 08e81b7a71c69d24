#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet.
# As root it runs apt-get; otherwise it prints the command to run and fails.
#
# Another apt-get or dpkg (an unattended upgrade, a second build) may hold the
# package manager's locks: the script waits for them, up to 10 minutes, rather
# than failing.
set -eu
lock_timeout=600
missing=""
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing" >&2
  echo "run: sudo apt-get install -y$missing" >&2
  exit 1
fi

# apt-get waits up to DPkg::Lock::Timeout seconds for dpkg's locks. `update`
# also takes the package lists' lock, which apt 2.6 (Debian 12) does not wait
# for, so it is retried while another process holds that lock.
update() {
  waited=0
  while :; do
    if out=$(LC_ALL=C apt-get -o DPkg::Lock::Timeout=$lock_timeout update -qq 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    case $out in
      *"Could not get lock"*) ;;
      *) printf '%s\n' "$out" >&2; return 1 ;;
    esac
    if [ "$waited" -ge "$lock_timeout" ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "waiting for another apt-get or dpkg to release its lock"
    sleep 5
    waited=$((waited + 5))
  done
}

echo "installing:$missing"
update
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$lock_timeout install -y -qq $missing
