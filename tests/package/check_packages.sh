#!/usr/bin/env bash
# check_packages.sh DIR
# Checks the Debian packages that `./run package` made in DIR (with the
# .changes file dpkg-buildpackage wrote there): lintian finds no error and no
# warning; they unpack (dpkg -x) into a scratch root; a tool runs from there;
# C programs build against the -dev packages through pkg-config, linked with
# the shared libraries and statically, and through the CMake package files;
# dpkg-shlibdeps finds the package of each library such a program needs; and
# every function a library exports is named by a manual page of its -dev
# package.
set -euo pipefail
dir=$1
root=$(mktemp -d /tmp/suite-packages-XXXXXX)
trap 'rm -rf "$root"' EXIT
fail=0
problem() { echo "packages: $*"; fail=1; }

shopt -s nullglob
debs=()
for deb in "$dir"/*.deb; do
  # The -dbgsym packages hold only debugging symbols.
  [[ $(basename "$deb") == *-dbgsym_* ]] || debs+=("$deb")
done
[ ${#debs[@]} -gt 0 ] || { echo "packages: none in $dir"; exit 1; }
changes=("$dir"/*.changes)
[ ${#changes[@]} -eq 1 ] || { echo "packages: not one .changes file in $dir"; exit 1; }

# lintian on everything the build made (the -dbgsym packages too). Pedantic
# and informational tags are shown; errors and warnings fail the check.
echo "lintian:"
lintian_status=0
lintian --pedantic --display-info --fail-on error,warning "${changes[0]}" >"$root/lintian.txt" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$root/lintian.txt" | sed 's/^/  /' || true
if [ $lintian_status -ne 0 ] || grep -qE '^[EW]: ' "$root/lintian.txt"; then
  problem "lintian reports errors or warnings"
fi
dbgsym=("$dir"/*-dbgsym_*.deb)
[ ${#dbgsym[@]} -gt 0 ] || problem "no -dbgsym package"

echo "package                     size      installed  depends"
declare -A owner  # soname -> package that ships it
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  printf '%-27s %-9s %-10s %s\n' "$pkg" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)K" "$(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$root"
  grep -qx 'License: BSD-2-Clause' "$root/usr/share/doc/$pkg/copyright" 2>/dev/null ||
    problem "$pkg: no copyright file naming BSD-2-Clause"
  dpkg-deb -c "$deb" | awk '{print $6}' >"$root/$pkg.files"
  for so in $(grep -E '/lib[^/]*\.so\.[0-9]+$' "$root/$pkg.files" || true); do
    owner[$(basename "$so")]=$pkg
  done
  if [[ $pkg == *-dev ]]; then
    grep -q '/man3/' "$root/$pkg.files" || problem "$pkg: no section 3 manual page"
    grep -q '\.a$' "$root/$pkg.files" || problem "$pkg: no static library"
    grep -q '\.pc$' "$root/$pkg.files" || problem "$pkg: no pkg-config file"
    grep -q '/cmake/[^/]*/[^/]*-config\.cmake$' "$root/$pkg.files" ||
      problem "$pkg: no CMake package file"
  elif grep -qE '/lib[^/]*\.so\.[0-9]+$' "$root/$pkg.files"; then
    # A runtime library package: symbols for dpkg-shlibdeps, and ldconfig
    # run by a trigger, not by maintainer scripts.
    dpkg-deb -I "$deb" symbols >/dev/null 2>&1 || problem "$pkg: no symbols file"
    dpkg-deb -I "$deb" triggers 2>/dev/null | grep -q '^activate-noawait ldconfig$' ||
      problem "$pkg: no ldconfig trigger"
    for script in postinst postrm; do
      ! dpkg-deb -I "$deb" "$script" 2>/dev/null | grep -q ldconfig ||
        problem "$pkg: $script calls ldconfig"
    done
  fi
done

# Every program and library: no run path (the libraries are in a directory
# the dynamic linker searches), and a dependency on the package of every
# project library it needs.
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  for f in $(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}'); do
    file="$root/${f#./}"
    head -c 4 "$file" | grep -q 'ELF' || continue
    if readelf -d "$file" | grep -qE '\((RUNPATH|RPATH)\)'; then
      problem "$pkg: ${f#.} has a run path"
    fi
    # Hardened as dpkg-buildflags asks: relocations read-only and bound at
    # start (the statically linked tools have no dynamic section).
    if readelf -d "$file" | grep -q '(NEEDED)'; then
      readelf -d "$file" | grep -qE '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)' ||
        problem "$pkg: ${f#.} is not linked with -z now"
      readelf -lW "$file" | grep -q GNU_RELRO || problem "$pkg: ${f#.} has no RELRO segment"
    fi
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      dep=${owner[$needed]:-}
      if [ -n "$dep" ] && [ "$dep" != "$pkg" ] && ! grep -qE "(^|, )$dep( |,|$)" <<<"$depends"; then
        problem "$pkg: ${f#.} needs $needed but the package does not depend on $dep"
      fi
    done
  done
done

multiarch=$(find "$root/usr/lib" -name 'libkiv.so.*' -printf '%h\n' | head -n 1)
[ -n "$multiarch" ] || { problem "libkiv not unpacked"; exit 1; }
export LD_LIBRARY_PATH=$multiarch
# The pkg-config files name /usr; the sysroot puts the scratch root before it.
export PKG_CONFIG_PATH=$multiarch/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$root

# A tool from the scratch root: a database restored from dump text and
# dumped again gives the same text.
printf '{\nkey(5) = "alpha"\ndata(3) = "one"\n}\n' >"$root/in.txt"
if ! "$root/usr/bin/kivrestore" "$root/test.kiv" <"$root/in.txt" ||
   ! "$root/usr/bin/kivdump" "$root/test.kiv" >"$root/out.txt" ||
   ! cmp -s "$root/in.txt" "$root/out.txt"; then
  problem "kivrestore and kivdump from the packages do not round-trip a record"
fi

# Every library the -dev packages describe links and loads.
for pc in "$PKG_CONFIG_PATH"/*.pc; do
  lib=$(basename "$pc" .pc)
  echo 'int main(void){return 0;}' >"$root/empty.c"
  cc -o "$root/empty" "$root/empty.c" -Wl,--no-as-needed $(pkg-config --cflags --libs "$lib") &&
    "$root/empty" || problem "$lib: a program linked with it through pkg-config does not run"
done

# A C program using the libraries, their headers and their version macros.
cat >"$root/t.c" <<'PROGRAM'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <kiv.h>
#include <zell.h>
#ifdef WITH_SIGL
#include <sigl.h>
#endif
int main(int argc, char **argv) {
  printf("%d.%d.%d\n", KIV_VERSION_MAJOR, KIV_VERSION_MINOR, KIV_VERSION_PATCH);
  void *ctx = zell_init("t");
  char *s = zell_strdup(ctx, "value");
  KIV *k = kiv_open(argv[1], 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0600);
  if (!ctx || !s || !k) return 1;
  Datum key = {(unsigned char *)"key", 3}, value = {(unsigned char *)s, strlen(s)};
  if (kiv_store(k, key, value, KIV_REPLACE) != 0) return 2;
  Datum got = kiv_fetch(k, key);
  if (got.length != 5 || memcmp(got.bytes, "value", 5) != 0) return 3;
  free(got.bytes);
#ifdef WITH_SIGL
  struct sigl_pkcs7 *p7 = sigl_pkcs7_init(ctx);
  static const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  if (!p7 || sigl_pkcs7_import_buffer(p7, junk, sizeof junk) == 0) return 4;
#endif
  if (kiv_close(k) != 0 || zell_free(ctx) != 0) return 5;
  return argc == 2 ? 0 : 6;
}
PROGRAM
version=$(pkg-config --modversion kiv)
rm -f "$root/t.kiv"
if ! cc -DWITH_SIGL -o "$root/t-shared" "$root/t.c" $(pkg-config --cflags --libs kiv zell sigl) ||
   [ "$("$root/t-shared" "$root/t.kiv")" != "$version" ]; then
  problem "a C program built with the shared libraries does not work"
fi
rm -f "$root/t.kiv"
if ! cc -static -o "$root/t-static" "$root/t.c" $(pkg-config --static --cflags --libs kiv zell) ||
   [ "$("$root/t-static" "$root/t.kiv")" != "$version" ]; then
  problem "a C program linked statically through pkg-config --static does not work"
fi

# One program per library, using it as its manual page says: linked with
# that library's pkg-config name alone, or its CMake target alone. Where the
# interface hands out libzell memory, the program frees it with zell_free:
# the library's pkg-config Requires and its target's link interface must
# bring libzell.
mkdir -p "$root/use"
declare -A use_body=(
  [zell]='void *c = zell_init("t"); return !c || zell_free(c) != 0;'
  [kiv]='return kiv_open(0, -1, 0, 0, 0) != 0;'
  [sigl]='void *c = zell_init("t"); struct sigl_ctl *t = sigl_ctl_init(c);
          return !t || zell_free(c) != 0;'
  [vyr]='void *c = zell_init("t"); struct vyr_context *v = vyr_init(c, 0);
         return !v || zell_free(c) != 0;'
  [vyr-cmdline]='void *c = zell_init("t"); struct vyr_context *v = vyr_init(c, 0);
                 FILE *f = fopen("/dev/null", "w"); vyr_cmdline_help(v, "t", f); fclose(f);
                 return !v || zell_free(c) != 0;'
)
declare -A use_header=([zell]=zell.h [kiv]=kiv.h [sigl]=sigl.h [vyr]=vyr.h [vyr-cmdline]=vyr_cmdline.h)
# The package of each library's soname, for dpkg-shlibdeps below.
shlibs_dir=$root/shlibdeps
mkdir -p "$shlibs_dir/debian"
printf 'Source: use\n\nPackage: use\nArchitecture: any\n' >"$shlibs_dir/debian/control"
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -I "$deb" symbols >/dev/null 2>&1 && dpkg-deb -R "$deb" "$shlibs_dir/debian/$pkg"
done
for lib in "${!use_body[@]}"; do
  [ -f "$PKG_CONFIG_PATH/$lib.pc" ] || { problem "$lib: no pkg-config file"; continue; }
  src=$root/use/$lib
  mkdir -p "$src"
  printf '#include <stdio.h>\n#include <zell.h>\n#include <%s>\nint main(void) {\n  %s\n}\n' \
    "${use_header[$lib]}" "${use_body[$lib]}" >"$src/main.c"
  # shellcheck disable=SC2046
  if ! cc -std=c99 -Wall -Werror -o "$src/pc" "$src/main.c" $(pkg-config --cflags --libs "$lib") ||
     ! "$src/pc"; then
    problem "$lib: a program built with \$(pkg-config --cflags --libs $lib) does not work"
  fi
  cat >"$src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(use_$lib C)
find_package($lib 0.1 CONFIG REQUIRED)
add_executable(main main.c)
target_link_libraries(main PRIVATE $lib::$lib)
CMAKE
  if ! cmake -S "$src" -B "$src/build" -DCMAKE_PREFIX_PATH="$root/usr" \
         -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$src/cmake.log" 2>&1 ||
     ! cmake --build "$src/build" >>"$src/cmake.log" 2>&1 || ! "$src/build/main"; then
    sed 's/^/    /' "$src/cmake.log"
    problem "$lib: a program built with find_package($lib CONFIG) and $lib::$lib does not work"
  fi
  # dpkg-shlibdeps turns what the program needs into package dependencies.
  runtime=${owner[lib$lib.so.1]:-}
  if [ -x "$src/pc" ] && [ -n "$runtime" ]; then
    deps=$(cd "$shlibs_dir" && dpkg-shlibdeps -O \
             $(for d in debian/*/; do printf -- '-S%s ' "$d"; done) "$src/pc" 2>"$src/shlibdeps.err") ||
      { cat "$src/shlibdeps.err"; problem "$lib: dpkg-shlibdeps fails on a program linked with it"; }
    grep -qE "[=,] ?$runtime \(>= [0-9]" <<<"$deps" ||
      problem "$lib: dpkg-shlibdeps gives no versioned dependency on $runtime: $deps"
  fi
done

# Every function a library exports reaches its manual page by name: man-db
# indexes the names of the NAME sections of the -dev packages' pages.
mandir=$root/usr/share/man
if command -v mandb >/dev/null; then
  mandb -q -u "$mandir" >/dev/null 2>&1 || true
  for so in "$multiarch"/lib*.so.[0-9]; do
    for fn in $(nm -D --defined-only "$so" | awk '$2 == "T" && $3 !~ /^_/ {print $3}'); do
      man -M "$mandir" -w "$fn" >/dev/null 2>&1 ||
        problem "$(basename "$so"): man $fn finds no page"
    done
  done
else
  problem "mandb (man-db) is missing: the manual pages' names are not checked"
fi

[ $fail -eq 0 ] && echo "package check passed"
exit $fail
