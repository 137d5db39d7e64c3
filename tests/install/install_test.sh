#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the installed program from
# another working folder, under Xvfb: it must find its panel file in the prefix. The
# install must hold the user's guide, the board program and both manual pages, and no
# installed text may name a file the install does not have.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
elsewhere=$(mktemp -d)
trap 'rm -rf "$prefix" "$elsewhere"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quorel bin/uno-sim share/quorel/Quorel.uir share/quorel/BoardProgram.uir \
         share/applications/quorel.desktop \
         share/icons/hicolor/scalable/apps/quorel.svg share/doc/quorel/README.md share/doc/quorel/LICENSE \
         share/quorel/firmware/quorel-board.hex \
         share/doc/quorel/copyright share/doc/quorel/changelog.gz \
         share/man/man1/quorel.1.gz share/man/man1/uno-sim.1.gz; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed" >&2; exit 1; }
done
# The README installed is the user's guide, not the source tree's developer README.
grep -q "^# Quorel: user's guide" "$prefix/share/doc/quorel/README.md" ||
  { echo "FAIL: share/doc/quorel/README.md is not the user's guide: $(head -n1 "$prefix/share/doc/quorel/README.md")" >&2; exit 1; }
# The board program is the one the build made, whole: Intel HEX ending in its end record.
cmp -s "$prefix/share/quorel/firmware/quorel-board.hex" "$build/firmware/quorel-board.hex" ||
  { echo "FAIL: the installed quorel-board.hex is not the one built in $build/firmware" >&2; exit 1; }
[ "$(tail -n1 "$prefix/share/quorel/firmware/quorel-board.hex" | tr -d '\r')" = ":00000001FF" ] ||
  { echo "FAIL: the installed quorel-board.hex does not end with Intel HEX's end record" >&2; exit 1; }
/usr/bin/python3 -B "$here/check_references.py" "$prefix"
for page in quorel uno-sim; do
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: man warns on the installed $page.1.gz: $warnings" >&2; exit 1; }
done
# The Designer plugin goes where Qt keeps its Designer plugins, relative to Qt's prefix.
qt_prefix=$(qtpaths6 --query QT_INSTALL_PREFIX)
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)
plugin="$prefix/${qt_plugins#"$qt_prefix"/}/designer/libquorel_designer.so"
[ -e "$plugin" ] || { echo "FAIL: the Designer plugin is not at $plugin" >&2; ls -R "$prefix" >&2; exit 1; }
desktop-file-validate "$prefix/share/applications/quorel.desktop"
"$here/xvfb-run-check" "$elsewhere" "$prefix/bin/quorel"
