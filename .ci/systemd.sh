#!/usr/bin/env bash
# The installed systemd units under a real systemd. Boots systemd 252 in
# systemd-nspawn on a debootstrapped Debian 12 root, installs the default
# build into it as `cmake --install` installs it (prefix /usr/local; the
# root has the build machine's glibc) with atm-oamsim and its preload
# library beside it, and runs tests/systemd/in_container.sh there as a
# unit: the daemon's unit started with and without the simulator, the
# event template running an action, a stop ending the event script's
# process group, the journal's lines tagged and free of cell marks.
#
# The root is cached outside the checkout, in
# ${ATMOAM_CACHE:-/var/cache/atm-oam}/nspawn-root-KEY (KEY: a hash of how it
# is made; about 30 s and 250 MB to make). Each run boots an overlay of it
# on a tmpfs in a private mount namespace, so the cached root stays as
# debootstrap left it and nothing is left on the host. Warm, the stage
# takes well under a minute, so it runs every time.
# What the container's test printed stays in build/systemd-test/.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "systemd: $*" >&2
  exit 1
}

if [ -z "${ATMOAM_SYSTEMD_PRIVATE:-}" ]; then
  need=()
  command -v systemd-nspawn >/dev/null || need+=(systemd-container)
  command -v debootstrap >/dev/null || need+=(debootstrap)
  if ((${#need[@]})); then
    echo "systemd: installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, a private mount namespace, systemd-nspawn)"

  shellcheck .ci/systemd.sh tests/systemd/*.sh || fail "shellcheck finds fault with the stage's scripts"
  cmake --preset default >/dev/null
  cmake --build --preset default -j6 >/dev/null || fail "the default build failed: cmake --build --preset default"

  # The root: Debian 12 with systemd, made once per recipe.
  suite=bookworm
  mirror=http://deb.debian.org/debian
  include=systemd,systemd-sysv,procps
  key=$(printf '%s\n' 1 "$suite" minbase "$include" "$mirror" | sha256sum | cut -c1-16)
  cache=${ATMOAM_CACHE:-/var/cache/atm-oam}
  root=$cache/nspawn-root-$key
  mkdir -p "$cache"
  (
    flock -w 1800 9 || fail "another run has held $root.lock for 30 minutes"
    if [ ! -f "$root/.atm-oam-complete" ]; then
      echo "systemd: debootstrap of Debian $suite into $root"
      rm -rf "$root.new"
      timeout 1200 debootstrap --variant=minbase --include="$include" "$suite" "$root.new" "$mirror" \
        >"$cache/nspawn-root-$key.log" 2>&1 ||
        fail "debootstrap failed or took over 20 minutes: $cache/nspawn-root-$key.log"
      touch "$root.new/.atm-oam-complete"
      rm -rf "$root"
      mv "$root.new" "$root"
    fi
  ) 9>"$root.lock"
  echo "systemd: root $root"
  exec env ATMOAM_SYSTEMD_PRIVATE="$root" unshare --mount --propagation private "$0"
fi

# In a private mount namespace from here on.
root=$ATMOAM_SYSTEMD_PRIVATE
build=$PWD/build
out=$build/systemd-test
rm -rf "$out"
mkdir -p "$out/results"
work=$(mktemp -d /tmp/atm-oam-systemd.XXXXXX)
trap 'umount -R "$work" 2>/dev/null; rmdir "$work"' EXIT
mount -t tmpfs atm-oam-systemd "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$work/root"
merged=$work/root

DESTDIR=$merged cmake --install "$build" >"$out/install.log" || fail "cmake --install failed: $out/install.log"
test_dir=$merged/usr/local/lib/atm-oam-test
install -d "$test_dir"
install -m 0755 "$build/bin/atm-oamsim" "$build/lib/libatmoam_preload.so" tests/systemd/in_container.sh \
  tests/systemd/event_action.sh tests/systemd/slow_event_script.sh "$test_dir/"
units=$merged/etc/systemd/system
install -m 0644 tests/systemd/atm-oam-test.service tests/systemd/atm-oam-sim.service "$units/"
mkdir -p "$units/multi-user.target.wants"
ln -s ../atm-oam-test.service "$units/multi-user.target.wants/atm-oam-test.service"

echo "systemd: booting the container"
status=0
timeout --kill-after=10 300 systemd-nspawn -D "$merged" -b --register=no --keep-unit --private-network \
  --bind="$out/results:/results" --console=read-only </dev/null >"$out/console.log" 2>&1 || status=$?
cat "$out/results/log" 2>/dev/null || true
case $status in 124 | 137) fail "the container ran for over 5 minutes: $out/console.log" ;; esac
[ -f "$out/results/status" ] || fail "the test in the container did not finish (nspawn exit $status): $out/console.log"
result=$(cat "$out/results/status")
[ "$result" = 0 ] || fail "the test in the container failed (exit $result); the boot: $out/console.log"
