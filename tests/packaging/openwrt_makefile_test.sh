#!/bin/sh
# The OpenWrt package Makefile off the buildroot: with stand-ins for the
# buildroot's rules.mk, package.mk and cmake.mk (the few variables and the
# configure, build and install steps cmake.mk performs, here with the
# build machine's compiler), its Build/Prepare must give a tree that builds
# with its CMAKE_OPTIONS and TARGET_LDFLAGS, and Package/atm-oam/install
# must find every file it installs. The programs must need only the C
# library.
#   openwrt_makefile_test.sh PACKAGE_DIR WORK_DIR
set -eu
pkg=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/top/include"

fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$work/top/rules.mk" <<'MK'
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(TOPDIR)/build_dir
CP:=cp -fpR
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
TARGET_CFLAGS:=-Os -pipe
TARGET_CXXFLAGS:=$(TARGET_CFLAGS)
TARGET_LDFLAGS:=
MK
cat >"$work/top/include/package.mk" <<'MK'
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install
define BuildPackage
prepare:
	$$(Build/Prepare)
compile: prepare
	$$(Build/Configure)
	$$(Build/Compile)
	$$(Build/Install)
install: compile
	$$(call Package/$(1)/install,$(TOPDIR)/root)
conffiles:
	@echo "$$(strip $$(Package/$(1)/conffiles))"
endef
MK
cat >"$work/top/include/cmake.mk" <<'MK'
CMAKE_OPTIONS:=
define Build/Configure
	cmake -S $(PKG_BUILD_DIR) -B $(PKG_BUILD_DIR)/build -DCMAKE_BUILD_TYPE= \
		-DCMAKE_C_FLAGS="$(TARGET_CFLAGS)" -DCMAKE_CXX_FLAGS="$(TARGET_CXXFLAGS)" \
		-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_EXE_LINKER_FLAGS:STRING="$(TARGET_LDFLAGS)" \
		$(CMAKE_OPTIONS) >/dev/null
endef
define Build/Compile
	cmake --build $(PKG_BUILD_DIR)/build -j4 >/dev/null
endef
define Build/Install
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(PKG_BUILD_DIR)/build >/dev/null
endef
MK

make -s -C "$pkg" TOPDIR="$work/top" install >"$work/make.log" 2>&1 || {
  cat "$work/make.log" >&2
  fail "the package does not build and install"
}

root=$work/top/root
got=$(cd "$root" && find . -type f | sort)
want='./etc/config/atm-oamd
./etc/init.d/atm-oamd
./usr/bin/atm-oamctl
./usr/sbin/atm-oamd
./usr/share/atm-oam/oam_event.sh'
[ "$got" = "$want" ] || fail "the package holds
$got
want
$want"
for f in etc/init.d/atm-oamd usr/bin/atm-oamctl usr/sbin/atm-oamd usr/share/atm-oam/oam_event.sh; do
  [ -x "$root/$f" ] || fail "$f is not executable"
done
cmp "$pkg/files/atm-oamd.config" "$root/etc/config/atm-oamd" || fail "the UCI config is not the shipped one"
[ "$(make -s -C "$pkg" TOPDIR="$work/top" conffiles)" = /etc/config/atm-oamd ] ||
  fail "/etc/config/atm-oamd is not a conffile"

for f in usr/sbin/atm-oamd usr/bin/atm-oamctl; do
  needed=$(readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^(libc\.so|ld-)' || true)
  [ -z "$needed" ] || fail "$f needs more than the C library: $needed"
done
echo "ok: the package builds and holds $(echo "$got" | wc -l) files; both programs need only the C library"
