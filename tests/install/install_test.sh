#!/usr/bin/env bash
# Installs the build into a temporary prefix and starts the installed program from
# another working folder, under Xvfb: it must find its panel file in the prefix.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
elsewhere=$(mktemp -d)
trap 'rm -rf "$prefix" "$elsewhere"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quorel bin/uno-sim share/quorel/Quorel.uir share/applications/quorel.desktop \
         share/icons/hicolor/scalable/apps/quorel.svg share/doc/quorel/README.md share/doc/quorel/LICENSE; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed" >&2; exit 1; }
done
desktop-file-validate "$prefix/share/applications/quorel.desktop"
"$here/xvfb-run-check" "$elsewhere" "$prefix/bin/quorel"
