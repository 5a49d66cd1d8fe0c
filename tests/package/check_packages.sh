#!/usr/bin/env bash
# check_packages.sh DIR
# Checks the Debian packages that `./run package` made in DIR: their
# metadata, that they unpack (dpkg -x) into a scratch root, that a tool runs
# from there, and that C programs build against the -dev packages through
# pkg-config, linked with the shared libraries and statically.
set -euo pipefail
dir=$1
root=$(mktemp -d /tmp/suite-packages-XXXXXX)
trap 'rm -rf "$root"' EXIT
fail=0
problem() { echo "packages: $*"; fail=1; }

shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "packages: none in $dir"; exit 1; }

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

[ $fail -eq 0 ] && echo "package check passed"
exit $fail
