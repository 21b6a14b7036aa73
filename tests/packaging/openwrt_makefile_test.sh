#!/bin/sh
# The OpenWrt package Makefile off the buildroot, reached as a feed's
# package is (package/feeds/FEED/atm-oam, links into the feed, whose
# package directory gives the name make package/atm-oam/compile uses): with
# stand-ins for the buildroot's rules.mk, package.mk and cmake.mk (the few
# variables, the standard prepare with its patches and its prepared stamp,
# and the configure, build and install steps cmake.mk performs, here with
# the build machine's compiler, linked as OpenWrt links: without
# --as-needed), the package must
#   - name its licence (MIT, with the licence file in the sources) and its
#     maintainer, and leave prepare and PKG_INSTALL to the buildroot;
#   - build with its CMAKE_OPTIONS and install every file it packages, its
#     programs needing only the C library, its dependencies matching what
#     they need;
#   - take the atm_qos layouts from its config symbols;
#   - go through the standard prepare: ./patches applied, and a prepared
#     stamp that changes with an edited source (not with a build tree).
#   openwrt_makefile_test.sh PACKAGE_DIR WORK_DIR
#   (PACKAGE_DIR: packaging/openwrt/atm-oam of the repository)
set -eu
pkg=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/top/include"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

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

# OpenWrt's compiler does not add --as-needed (Debian's does): every library
# on the link line would be a needed one.
cat >"$work/top/rules.mk" <<'MK'
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(TOPDIR)/build_dir
CP:=cp -fpR
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
TARGET_CFLAGS:=-Os -pipe
TARGET_CXXFLAGS:=$(TARGET_CFLAGS)
TARGET_LDFLAGS:=-Wl,--no-as-needed
MK
# As the buildroot's package.mk, unpack.mk, package-defaults.mk and
# quilt.mk do it: with no PKG_SOURCE the unpack is "true" unless the
# package names one; the default prepare unpacks and applies ./patches;
# the prepared stamp carries a hash of the package directory and of
# PKG_FILE_DEPENDS, and a new stamp prepares the build directory afresh.
cat >"$work/top/include/package.mk" <<'MK'
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install
PKG_UNPACK ?= true
find_md5=find $(wildcard $(1)) -type f | LC_ALL=C sort | xargs md5sum | awk '{ print $$1 }' | md5sum | cut -c1-32
STAMP_PREPARED=$(PKG_BUILD_DIR)/.prepared_$(shell $(call find_md5,$(CURDIR) $(PKG_FILE_DEPENDS)))
define Build/Patch
	if [ -d ./patches ]; then for p in ./patches/*.patch; do patch -s -p1 -d $(PKG_BUILD_DIR) <$$p || exit 1; done; fi
endef
define Build/Prepare/Default
	$(PKG_UNPACK)
	$(Build/Patch)
endef
Build/Prepare=$(call Build/Prepare/Default,)
Build/Install=$(if $(PKG_INSTALL),$(call Build/Install/Default,))
define BuildPackage
$$(eval $$(Package/$(1)))
$(STAMP_PREPARED):
	rm -rf $(PKG_BUILD_DIR)
	mkdir -p $(PKG_BUILD_DIR)
	$$(Build/Prepare)
	touch $$@
prepare: $(STAMP_PREPARED)
compile: prepare
	$$(Build/Configure)
	$$(Build/Compile)
	$$(Build/Install)
install: compile
	$$(call Package/$(1)/install,$(TOPDIR)/root)
conffiles:
	@echo "$$(strip $$(Package/$(1)/conffiles))"
meta:
	@echo "name=$(PKG_NAME) license=$(PKG_LICENSE) license_files=$(PKG_LICENSE_FILES) maintainer=$(PKG_MAINTAINER)"
depends:
	@echo "$$(strip $$(DEPENDS))"
build-dir:
	@echo "$(PKG_BUILD_DIR)"
stamp:
	@echo "$(notdir $(STAMP_PREPARED))"
cmake-options:
	@echo "$$(strip $$(CMAKE_OPTIONS))"
config-depends:
	@echo "$$(strip $$(PKG_CONFIG_DEPENDS))"
endef
export config_text=$(Package/$(PKG_NAME)/config)
config:
	@printf '%s\n' "$$config_text"
MK
cat >"$work/top/include/cmake.mk" <<'MK'
PKG_INSTALL:=1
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
define Build/Install/Default
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(PKG_BUILD_DIR)/build >/dev/null
endef
MK

run_make() { make -s -C "$pkg_link" TOPDIR="$work/top" "$@"; }

# ---- the fields a reviewer reads
meta=$(run_make meta) || fail "the package Makefile does not load: $meta"
case $meta in
  "name=atm-oam license=MIT license_files=LICENSE maintainer="?*) echo "ok: $meta" ;;
  *) fail "PKG_NAME atm-oam, PKG_LICENSE MIT, PKG_LICENSE_FILES LICENSE and PKG_MAINTAINER must be set: $meta" ;;
esac
grep -Eq '^[[:space:]]*define Build/Prepare[[:space:]]*$' "$pkg/Makefile" &&
  fail "the Makefile defines its own Build/Prepare: the standard prepare (unpack, ./patches) must do it"
grep -Eq '^[[:space:]]*PKG_INSTALL[[:space:]]*:?=' "$pkg/Makefile" &&
  fail "PKG_INSTALL is set: cmake.mk sets it"
grep -Eq '^[[:space:]]*URL[[:space:]]*:?=' "$pkg/Makefile" || fail "Package/atm-oam names no URL field"

# ---- built and installed as the buildroot does
run_make install >"$work/make.log" 2>&1 || {
  cat "$work/make.log" >&2
  fail "the package does not build and install"
}
build_dir=$(run_make build-dir)
[ -f "$build_dir/LICENSE" ] || fail "PKG_LICENSE_FILES names LICENSE, which the prepared sources lack"
grep -q '^ATMOAM_ATM_LAYOUT:STRING=both$' "$build_dir/build/CMakeCache.txt" ||
  fail "the default build does not hand both atm_qos layouts: $(grep ATMOAM_ATM_LAYOUT "$build_dir/build/CMakeCache.txt")"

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
[ "$(run_make conffiles)" = /etc/config/atm-oamd ] || fail "/etc/config/atm-oamd is not a conffile"

# Needed libraries against DEPENDS: the C library (libc, libm, the loader)
# is the buildroot's own; every other needed library must be a dependency,
# and every unconditional dependency a needed library. A dependency with a
# condition (+USE_UCLIBC:librt) is for a C library this machine lacks.
needed=
for f in usr/sbin/atm-oamd usr/bin/atm-oamctl; do
  libs=$(readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^(libc|libm)\.so|^ld-' || true)
  [ -z "$libs" ] || fail "$f, linked without --as-needed, needs more than the C library: $libs"
  needed="$needed $libs"
done
depends=$(run_make depends)
for dep in $depends; do
  case $dep in
    +*:*) ;;
    +*) fail "DEPENDS has $dep, which no program needs" ;;
  esac
done
echo "ok: the package builds and holds $(echo "$got" | wc -l) files; both programs need only the C library; DEPENDS: ${depends:-none}"

# ---- the atm_qos layouts from the package's config symbols
config=$(run_make config)
for sym in ATMOAM_ATM_LAYOUT_BOTH ATMOAM_ATM_LAYOUT_TARGET ATMOAM_ATM_LAYOUT_HOST; do
  printf '%s\n' "$config" | grep -Eq "^[[:space:]]*config $sym\$" || fail "Package/atm-oam/config has no symbol $sym"
  run_make config-depends | tr ' ' '\n' | grep -qx "CONFIG_$sym" ||
    fail "PKG_CONFIG_DEPENDS lacks CONFIG_$sym: a changed choice would not configure again"
done
printf '%s\n' "$config" | grep -Eq '^[[:space:]]*choice$' || fail "the layouts are no choice"
printf '%s\n' "$config" | grep -Eq '^[[:space:]]*default ATMOAM_ATM_LAYOUT_BOTH$' || fail "the choice's default is not both layouts"
for c in "both:" "both:CONFIG_ATMOAM_ATM_LAYOUT_BOTH=y" "target:CONFIG_ATMOAM_ATM_LAYOUT_TARGET=y" \
  "host:CONFIG_ATMOAM_ATM_LAYOUT_HOST=y"; do
  layout=${c%%:*}
  set -- ${c#*:}
  opts=$(run_make cmake-options "$@")
  case " $opts " in
    *" -DATMOAM_ATM_LAYOUT=$layout "*) ;;
    *) fail "with ${1:-no symbol set} the build is configured with '$opts', not -DATMOAM_ATM_LAYOUT=$layout" ;;
  esac
done
echo "ok: the atm_qos layouts follow the config symbols (default both)"

# ---- the standard prepare: patches, and a stamp that sees source edits
# A copy of the sources and of the package directory with one patch, so
# that nothing of the repository is touched.
src=$work/src
mkdir -p "$src"
repo=$(cd "$pkg/../../.." && pwd)
for entry in "$repo"/*; do
  case $(basename "$entry") in build*) continue ;; esac
  cp -pR "$entry" "$src/"
done
mkdir -p "$src/build-stale"
echo stale >"$src/build-stale/file"
cp -pR "$pkg" "$work/pkg-patched"
mkdir -p "$work/pkg-patched/patches"
cat >"$work/pkg-patched/patches/001-mark.patch" <<'PATCH'
--- a/share/oam_event.sh
+++ b/share/oam_event.sh
@@ -1,1 +1,2 @@
 #!/bin/sh
+# patched by the package
PATCH
head -n1 "$src/share/oam_event.sh" | grep -qx '#!/bin/sh' || fail "share/oam_event.sh no longer starts with #!/bin/sh: fix the test's patch"
run_patched() { make -s -C "$work/pkg-patched" TOPDIR="$work/top" ATMOAM_SOURCE_DIR="$src" "$@"; }

run_patched prepare >"$work/prepare.log" 2>&1 || {
  cat "$work/prepare.log" >&2
  fail "the package does not prepare with a patch"
}
grep -qx '# patched by the package' "$build_dir/share/oam_event.sh" || fail "prepare did not apply ./patches"
[ ! -e "$build_dir/build-stale" ] || fail "prepare copied a build tree (build-stale) of the sources"
[ ! -e "$build_dir/.git" ] || fail "prepare copied .git"
stamp1=$(run_patched stamp)
[ -f "$build_dir/$stamp1" ] || fail "no prepared stamp $stamp1 after prepare"

echo changed >"$src/build-stale/file"
[ "$(run_patched stamp)" = "$stamp1" ] || fail "an edit in a build tree of the sources changes the prepared stamp"

echo "// edited" >>"$src/kernel/atm_pvc.cpp"
stamp2=$(run_patched stamp)
[ "$stamp2" != "$stamp1" ] || fail "an edited source leaves the prepared stamp as it was: the edit would not be built"
run_patched prepare >"$work/prepare.log" 2>&1 || {
  cat "$work/prepare.log" >&2
  fail "the package does not prepare again after an edit"
}
tail -n1 "$build_dir/kernel/atm_pvc.cpp" | grep -qx '// edited' || fail "prepare after an edit did not take the edited source"
grep -qx '# patched by the package' "$build_dir/share/oam_event.sh" || fail "prepare after an edit did not apply ./patches"
echo "ok: prepare applies ./patches; its stamp follows source edits and ignores build trees"
