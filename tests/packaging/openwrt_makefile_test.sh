#!/bin/sh
# The OpenWrt package Makefile off the buildroot, reached as a feed's
# package is (package/feeds/FEED/atm-oam, links into the feed, whose
# package directory gives the name make package/atm-oam/compile uses): with
# stand-ins for the
# buildroot's rules.mk, package.mk and cmake.mk (the few variables and the
# configure, build and install steps cmake.mk performs, here with the
# build machine's compiler), its Build/Prepare must give a tree that builds
# with its CMAKE_OPTIONS and TARGET_LDFLAGS, and Package/atm-oam/install
# must find every file it installs. The programs must need only the C
# library.
#   openwrt_makefile_test.sh PACKAGE_DIR WORK_DIR
#   (PACKAGE_DIR: packaging/openwrt/atm-oam of the repository)
set -eu
pkg=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/top/include"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The feed as scripts/feeds sets it up for "src-link atmoam FEED_DIR":
# feeds/atmoam links to the feed, package/feeds/atmoam/atm-oam to its
# package directory.
[ "$(basename "$pkg")" = atm-oam ] ||
  fail "the package directory is $(basename "$pkg"): make package/atm-oam/compile needs it named atm-oam"
ln -s "$(dirname "$pkg")" "$work/top/feeds-atmoam"
mkdir -p "$work/top/feeds" "$work/top/package/feeds/atmoam"
mv "$work/top/feeds-atmoam" "$work/top/feeds/atmoam"
ln -s ../../../feeds/atmoam/atm-oam "$work/top/package/feeds/atmoam/atm-oam"
pkg_link=$work/top/package/feeds/atmoam/atm-oam
[ -f "$pkg_link/Makefile" ] || fail "the feed's package atm-oam has no Makefile"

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
meta:
	@echo "name=$(PKG_NAME) license=$(PKG_LICENSE) maintainer=$(PKG_MAINTAINER)"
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

meta=$(make -s -C "$pkg_link" TOPDIR="$work/top" meta) || fail "the package Makefile does not load: $meta"
case $meta in
  "name=atm-oam license="?*" maintainer="?*) echo "ok: $meta" ;;
  *) fail "PKG_NAME atm-oam, PKG_LICENSE and PKG_MAINTAINER must be set: $meta" ;;
esac

make -s -C "$pkg_link" TOPDIR="$work/top" install >"$work/make.log" 2>&1 || {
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
[ "$(make -s -C "$pkg_link" TOPDIR="$work/top" conffiles)" = /etc/config/atm-oamd ] ||
  fail "/etc/config/atm-oamd is not a conffile"

for f in usr/sbin/atm-oamd usr/bin/atm-oamctl; do
  needed=$(readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^(libc\.so|ld-)' || true)
  [ -z "$needed" ] || fail "$f needs more than the C library: $needed"
done
echo "ok: the package builds and holds $(echo "$got" | wc -l) files; both programs need only the C library"
