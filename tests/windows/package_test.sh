#!/usr/bin/env bash
# The Windows package under Wine, as a user gets it: the installer is run silently for the
# current user (twice: a reinstall over it) and for all users, both side by side, and then
# for the current user into a folder given with /D=; each install is checked (its files,
# the Start-menu shortcut as the shell reads it, the uninstall entry in HKCU or HKLM),
# the installed program is started from another folder, and each uninstaller is run as
# Add/Remove Programs runs it (QuietUninstallString). Then nothing of ours may be left in the
# Wine prefix: no file, folder or shortcut, no registry key or value naming the program.
# The ZIP is checked too: its entries, its files, and the program run where it is unpacked.
# Both hold the board program (quorel-board.hex, the one the AVR build made), avrdude.exe
# that flashes it (which must run where it is installed and find its avrdude.conf beside
# it), avrdude's licence and the Debian source package it was built from, the licences of
# the libraries quorel.exe links (libmosquitto, OpenSSL), and the user's guide as README.txt.
#
# Usage: package_test.sh BUILD_DIR              the Windows build: BUILD_DIR/quorel.exe,
#                                               Quorel.uir, quorel-board.hex and avrdude's
#                                               files, packaged by scripts/package-windows
#        package_test.sh --stand-in BUILD_DIR   a stand-in quorel.exe built from stand_in.c,
#                                               packaged in BUILD_DIR/package-test/stand-in
#                                               with avrdude (scripts/build-avrdude-windows)
#                                               and the libraries' licences
#                                               (scripts/build-mosquitto-windows)
# The real program runs on a private Xvfb, and must show its panel and end on Alt+Q; the
# stand-in only prints a line. Everything happens in BUILD_DIR/package-test: a fresh Wine
# prefix (never one in $HOME), its wineserver ended at the end. Set QUOREL_KEEP_PACKAGE_TEST=1
# to keep the folder for a look after.
set -euo pipefail

stand_in=0
if [ "${1:-}" = --stand-in ]; then
  stand_in=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: package_test.sh [--stand-in] BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(realpath -m "$1")
work=$build/package-test
cc=x86_64-w64-mingw32-gcc-posix
ccflags=(-std=c11 -Wall -Wextra -Wpedantic -Werror -O2)
failures=0
started=$(date +%s.%N)

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Lines as one line, for messages.
joined() { paste -sd'|' <<<"$1" | sed 's/|/; /g'; }
# Seconds since $1 (a date +%s.%N), for the timings the test prints.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

for tool in wine wineserver Xvfb xdotool unzip iconv "$cc"; do
  command -v "$tool" >/dev/null || { echo "package_test: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

# -- the packages --

version=$(sed -n '/^project(/,/)/p' "$top/CMakeLists.txt" | tr '\n' ' ' |
  sed -n 's/.*[( ]VERSION \([0-9]\+\.[0-9]\+\.[0-9]\+\)[ )].*/\1/p')
rm -rf "$work"
mkdir -p "$work/tools"
if [ $stand_in -eq 1 ]; then
  packaged=$work/stand-in
  mkdir -p "$packaged"
  "$cc" "${ccflags[@]}" -o "$packaged/quorel.exe" "$here/stand_in.c"
  cp "$top/app/Quorel.uir" "$top/app/BoardProgram.uir" "$packaged/"
  # A stand-in board program too: Intel HEX's end record alone.
  printf ':00000001FF\n' >"$packaged/quorel-board.hex"
  bash "$top/scripts/build-avrdude-windows" "$packaged" >/dev/null
  bash "$top/scripts/build-mosquitto-windows" "$packaged/mosquitto" >/dev/null
  cp "$packaged/mosquitto/mosquitto-LICENSE.txt" "$packaged/mosquitto/openssl-LICENSE.txt" "$packaged/"
else
  packaged=$build
  for f in quorel.exe quorel-board.hex avrdude.exe avrdude.conf avrdude-COPYING.txt mosquitto-LICENSE.txt \
    openssl-LICENSE.txt; do
    [ -f "$packaged/$f" ] || { echo "package_test: no $packaged/$f (scripts/build-windows puts it there)" >&2; exit 1; }
  done
fi
# Packaged again from what the tree holds now: the same inputs give the same bytes, so this
# is what scripts/build-windows made unless the tree has changed since.
bash "$top/scripts/package-windows" "$packaged" >/dev/null
setup=$packaged/quorel-$version-setup.exe
zip_file=$packaged/quorel-$version-windows.zip
"$cc" "${ccflags[@]}" -o "$work/tools/shortcut_target.exe" "$here/shortcut_target.c" -lole32 -luuid -lshell32
# Quorel's icon as the build draws it: the installer, the uninstaller and the program show it.
bash "$top/packaging/windows/make-pictures" icon "$work/tools/quorel.ico"
shipped() { /usr/bin/python3 "$here/shipped_files.py" "$@" 2>&1 >/dev/null; }

# -- an X server and a Wine prefix of our own --

cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "${xvfb:-}" ]; then kill "$xvfb" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -z "${QUOREL_KEEP_PACKAGE_TEST:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

"$(dirname "$0")/../support/start-xvfb" "$work" -screen 0 1280x1024x24 -nolisten tcp -noreset
xvfb=$(cat "$work/xvfb.pid")
DISPLAY=$(cat "$work/display")
export DISPLAY

# No Mono or Gecko to install, and no winemenubuilder: it would copy the Start-menu
# shortcut into the desktop's menus in $HOME.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINEARCH WINESERVER
# A persistent wineserver with its output in a file: otherwise every wine call waits on
# the pipe the first one inherited.
mkdir -p "$WINEPREFIX"
if ! wineserver -p >"$work/wineserver.log" 2>&1; then
  echo "package_test: wineserver does not start: $(cat "$work/wineserver.log")" >&2
  exit 1
fi
t=$(date +%s.%N)
if ! timeout 300 wine wineboot.exe --init >"$work/wineboot.log" 2>&1; then
  echo "package_test: the Wine prefix does not boot: $(tail -n5 "$work/wineboot.log")" >&2
  exit 1
fi
echo "time: new Wine prefix $(since "$t") s"

# Runs a Windows program, its output with CRs dropped; wine's own chatter on stderr goes
# to a file.
win() { timeout 120 wine "$@" 2>>"$work/wine.log" | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>>"$work/wine.log" | tr -d '\r'; }
win_env() { win cmd.exe /c set | sed -n "s/^$1=//ip" | head -n1; }

local_appdata=$(win_env LOCALAPPDATA)
appdata=$(win_env APPDATA)
program_files=$(win_env ProgramFiles)
program_data=$(win_env ProgramData)
for v in local_appdata appdata program_files program_data; do
  [ -n "${!v}" ] || { echo "package_test: Wine gives no %$v%" >&2; exit 1; }
done

uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorel'
start_menu='Microsoft\Windows\Start Menu\Programs'
# The ways to install: the installer's options, where the files go, the uninstall entry's
# hive and the shortcut. "Chosen" is a per-user install into a folder of the user's own
# choice whose two parents are new.
declare -A options folder hive other_hive shortcut
options[CurrentUser]=/CurrentUser
folder[CurrentUser]="$local_appdata\\Programs\\Quorel"
hive[CurrentUser]=HKCU other_hive[CurrentUser]=HKLM
shortcut[CurrentUser]="$appdata\\$start_menu\\Quorel.lnk"
options[AllUsers]=/AllUsers
folder[AllUsers]="$program_files\\Quorel"
hive[AllUsers]=HKLM other_hive[AllUsers]=HKCU
shortcut[AllUsers]="$program_data\\$start_menu\\Quorel.lnk"
folder[Chosen]='C:\PackageTest\Apps\Quorel'
options[Chosen]="/CurrentUser /D=${folder[Chosen]}"
hive[Chosen]=HKCU other_hive[Chosen]=HKLM
shortcut[Chosen]=${shortcut[CurrentUser]}

# The files of the package, and its one folder: the source package avrdude.exe was built from.
mapfile -t avrdude_source < <(cd "$packaged" && find avrdude-source -maxdepth 1 -type f -printf 'avrdude-source/%f\n' | sort)
payload=(BoardProgram.uir LICENSE.txt Quorel.uir README.txt quorel-board.hex quorel.exe
  avrdude.exe avrdude.conf avrdude-COPYING.txt mosquitto-LICENSE.txt openssl-LICENSE.txt
  "${avrdude_source[@]}")
payload_folders=(avrdude-source)
stand_in_line="quorel.exe stand-in: panel file found beside the executable"

# The values of a registry key, "name=value" a line ("" and status 1 when there is no key).
reg_values() {
  local out
  out=$(timeout 60 wine reg.exe query "$1" 2>>"$work/wine.log" | tr -d '\r') || return 1
  sed -n 's/^    \([^ ]\+\)    REG_[A-Z_]\+    \(.*\)$/\1=\2/p; s/^    \([^ ]\+\)    REG_[A-Z_]\+$/\1=/p' <<<"$out"
}

# Starts a quorel.exe from the folder $work (not its own): the stand-in must print its one
# line; the real program must show its panel on the X server, found beside the .exe, and
# on Alt+Q log Quit's one line and exit 0.
start_program() {
  local exe=$1 what=$2 out=$work/run.out err=$work/run.err status
  if [ $stand_in -eq 1 ]; then
    status=0
    (cd "$work" && timeout 60 wine "$exe" >"$out" 2>"$err") || status=$?
    [ $status -eq 0 ] || fail "$what: the program exited $status ($(tr -d '\r' <"$err"))"
    [ "$(tr -d '\r' <"$out")" = "$stand_in_line" ] || fail "$what: the program printed: $(cat "$out")"
    return
  fi
  (cd "$work" && exec timeout 60 wine "$exe" >"$out" 2>"$err") &
  local pid=$! window
  if ! window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quorel' 2>/dev/null | head -n1) ||
    [ -z "$window" ]; then
    fail "$what: the panel did not show ($(tr -d '\r' <"$err"))"
    kill "$pid" 2>/dev/null || true
  else
    if ! xdotool windowfocus --sync "$window" key --clearmodifiers alt+q; then
      fail "$what: the panel's window did not take the keyboard"
      kill "$pid" 2>/dev/null || true
    fi
  fi
  status=0
  wait "$pid" || status=$?
  [ $status -eq 0 ] || fail "$what: the program exited $status after Alt+Q ($(tr -d '\r' <"$err"))"
  [ "$(tr -d '\r' <"$out")" = "in UnoDisconnect()" ] ||
    fail "$what: the log was not just Quit's line: $(tr -d '\r' <"$out")"
}

# Runs the avrdude.exe of a package from the folder $work (not its own), as the panel runs
# it: it must start, say its version, read the avrdude.conf beside it and know the Uno's
# bootloader's programmer (-c ? lists them, and ends with status 1).
check_avrdude() {
  local exe=$1 what=$2 err=$work/avrdude.err status=0
  (cd "$work" && timeout 60 wine "$exe" -v -c '?' >/dev/null 2>"$err") || status=$?
  tr -d '\r' <"$err" >"$err.txt"
  local said
  said=$(grep -v '^ *$' "$err.txt" | head -n 4 | paste -sd'|' | sed 's/|/; /g')
  if [ $status -ne 1 ]; then
    fail "$what: avrdude.exe -v -c ? exited $status, so the panel could not flash: $said"
    return
  fi
  grep -q '^avrdude: Version [0-9]' "$err.txt" || fail "$what: avrdude.exe did not say its version: $said"
  grep -qixF "         System wide configuration file is ${exe%\\*}\\avrdude.conf" "$err.txt" ||
    fail "$what: avrdude.exe did not read the avrdude.conf beside it: $said"
  grep -q '^  arduino  *= Arduino for bootloader using STK500 v1 protocol ' "$err.txt" ||
    fail "$what: avrdude.exe does not know the Uno's programmer (arduino): $said"
}

check_installed() {
  local mode=$1 dir=${folder[$1]} unix values
  unix=$(unix_path "${folder[$mode]}")
  if [ ! -d "$unix" ]; then
    fail "$mode: nothing installed in ${folder[$mode]}"
    return
  fi
  local want have
  want=$(printf '%s\n' "${payload[@]}" "${payload_folders[@]}" uninstall.exe | sort)
  have=$(cd "$unix" && find . -mindepth 1 -printf '%P\n' | sort)
  [ "$have" = "$want" ] || fail "$mode: the install folder holds $(joined "$have"), not $(joined "$want")"
  for f in "${payload[@]}"; do
    cmp -s "$unix/$f" "$work/zip/quorel-$version/$f" || fail "$mode: installed $f differs from the ZIP's"
  done
  check_avrdude "$dir\\avrdude.exe" "$mode"
  local faults
  faults=$(shipped icon "$work/tools/quorel.ico" "$mode: the uninstaller" "$unix/uninstall.exe") ||
    fail "$(joined "$faults")"

  local link target
  link=$(unix_path "${shortcut[$mode]}")
  if [ ! -f "$link" ]; then
    fail "$mode: no Start-menu shortcut ${shortcut[$mode]}"
  else
    target=$(win "$work/tools/shortcut_target.exe" "${shortcut[$mode]}") || target="(no shortcut the shell reads)"
    grep -qxiF "target=$dir\\quorel.exe" <<<"$target" || fail "$mode: the shortcut starts: $target"
    grep -qxiF "folder=$dir" <<<"$target" || fail "$mode: the shortcut's working folder: $target"
  fi

  if ! values=$(reg_values "${hive[$mode]}\\$uninstall_key"); then
    fail "$mode: no uninstall entry in ${hive[$mode]}"
  else
    local row
    for row in "DisplayName=Quorel" "DisplayVersion=$version" "Publisher=Quorel developers" \
      "InstallLocation=$dir" "DisplayIcon=$dir\\quorel.exe" \
      "UninstallString=\"$dir\\uninstall.exe\"" "QuietUninstallString=\"$dir\\uninstall.exe\" /S" \
      "NoModify=0x1" "NoRepair=0x1"; do
      grep -qxiF "$row" <<<"$values" || fail "$mode: the uninstall entry lacks $row"
    done
    grep -qx 'EstimatedSize=0x[0-9a-f]*[1-9a-f][0-9a-f]*' <<<"$values" ||
      fail "$mode: the uninstall entry gives no size"
  fi
}

check_removed() {
  local mode=$1 unix link
  unix=$(unix_path "${folder[$mode]}")
  link=$(unix_path "${shortcut[$mode]}")
  [ ! -e "$unix" ] || fail "$mode: left behind: ${folder[$mode]} ($(joined "$(find "$unix" -mindepth 1 -printf '%P\n')"))"
  [ ! -e "$link" ] || fail "$mode: left behind: ${shortcut[$mode]}"
  if reg_values "${hive[$mode]}\\$uninstall_key" >/dev/null; then
    fail "$mode: left behind: ${hive[$mode]}\\$uninstall_key"
  fi
}

# Runs the uninstaller as Add/Remove Programs does, with its QuietUninstallString. The
# uninstaller copies itself to %TEMP% and runs from there so that it can delete itself, so
# the command returns at once: wait (30 s at most) until it has deleted the entry, the
# last thing it does.
uninstall() {
  local mode=$1 command
  command=$(reg_values "${hive[$mode]}\\$uninstall_key" | sed -n 's/^QuietUninstallString=//p') || true
  if [ "$command" != "\"${folder[$mode]}\\uninstall.exe\" /S" ]; then
    fail "$mode: no uninstaller to run (QuietUninstallString: $command)"
    return
  fi
  win "${folder[$mode]}\\uninstall.exe" /S >/dev/null || fail "$mode: the uninstaller failed"
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ] && reg_values "${hive[$mode]}\\$uninstall_key" >/dev/null; do
    sleep 0.1
  done
}

# What the prefix holds, to compare after the uninstalls, and the registry as text.
prefix_files() { (cd "$WINEPREFIX/drive_c" && find . -xdev -printf '%P\n' | sort); }
registry_text() {
  rm -f "$work/registry.reg"
  win regedit.exe /E "$(win winepath.exe -w "$work/registry.reg")" >/dev/null
  iconv -f UTF-16LE -t UTF-8 "$work/registry.reg" | tr -d '\r'
}

# -- the ZIP --

t=$(date +%s.%N)
entries=$(unzip -Z1 "$zip_file" | sort)
want=$( (echo "quorel-$version/" && printf "quorel-$version/%s\n" "${payload[@]}" && printf "quorel-$version/%s/\n" "${payload_folders[@]}") | sort)
[ "$entries" = "$want" ] || fail "ZIP: holds $(joined "$entries"), not $(joined "$want")"
mkdir -p "$work/zip"
unzip -q "$zip_file" -d "$work/zip"
unpacked=$work/zip/quorel-$version
for f in quorel.exe Quorel.uir BoardProgram.uir quorel-board.hex avrdude.exe avrdude.conf "${avrdude_source[@]}"; do
  cmp -s "$unpacked/$f" "$packaged/$f" || fail "ZIP: $f is not the one built"
done
while read -r text source; do
  [ "$(grep -c $'\r$' "$unpacked/$text")" = "$(wc -l <"$source")" ] ||
    fail "ZIP: $text does not end every line with CRLF"
  sed '1s/^\xef\xbb\xbf//; s/\r$//' "$unpacked/$text" | cmp -s - "$source" ||
    fail "ZIP: $text is not the text of $source"
done <<EOF
README.txt $top/packaging/doc/guide.md
LICENSE.txt $top/LICENSE
avrdude-COPYING.txt $packaged/avrdude-COPYING.txt
mosquitto-LICENSE.txt $packaged/mosquitto-LICENSE.txt
openssl-LICENSE.txt $packaged/openssl-LICENSE.txt
EOF
# What Windows shows of them: the program's icon and version information (and no debug
# information in what is shipped), the installer's icon.
if [ $stand_in -eq 0 ]; then
  faults=$(shipped program "$unpacked/quorel.exe" "$version" "$top/LICENSE") || fail "ZIP: $(joined "$faults")"
fi
faults=$(shipped icon "$work/tools/quorel.ico" "the installer" "$setup") || fail "$(joined "$faults")"
start_program "$(win winepath.exe -w "$unpacked/quorel.exe")" "ZIP"
check_avrdude "$(win winepath.exe -w "$unpacked/avrdude.exe")" "ZIP"
echo "time: ZIP checked and its program run $(since "$t") s"

# -- install both ways, side by side; then uninstall each: the other must stay whole --

install_package() {
  local mode=$1 status=0 t
  t=$(date +%s.%N)
  # shellcheck disable=SC2086  # the options are words, and hold no spaces
  (cd "$work" && timeout 120 wine "$setup" /S ${options[$mode]} >>"$work/wine.log" 2>&1) || status=$?
  [ $status -eq 0 ] || fail "$mode: the installer exited $status"
  echo "time: silent install ${options[$mode]} $(since "$t") s"
  check_installed "$mode"
  if reg_values "${other_hive[$mode]}\\$uninstall_key" >/dev/null && [ "${hive[$mode]}" = HKCU ]; then
    fail "$mode: the per-user install wrote an uninstall entry into HKLM"
  fi
  start_program "${folder[$mode]}\\quorel.exe" "$mode"
}
remove_package() {
  local mode=$1 t
  t=$(date +%s.%N)
  uninstall "$mode"
  echo "time: silent uninstall ($mode) $(since "$t") s"
  check_removed "$mode"
}

before_files=$(prefix_files)
install_package CurrentUser
install_package CurrentUser # again, over it: the uninstall must still remove what the first made
install_package AllUsers
remove_package CurrentUser
check_installed AllUsers
remove_package AllUsers
install_package Chosen
remove_package Chosen
[ ! -e "$WINEPREFIX/drive_c/PackageTest" ] || fail "Chosen: left behind: the folders it made, C:\\PackageTest"

# The uninstaller's copy of itself in %TEMP% goes at the next start of Windows (it was
# running when it asked for that): restart the prefix as Windows restarts.
t=$(date +%s.%N)
wineserver -k
wineserver -w
wineserver -p >>"$work/wineserver.log" 2>&1
timeout 300 wine wineboot.exe >>"$work/wineboot.log" 2>&1 || fail "the Wine prefix does not start again"
echo "time: restart of the prefix $(since "$t") s"
left=$(comm -13 <(echo "$before_files") <(prefix_files))
[ -z "$left" ] || fail "left in the prefix after the uninstalls: $(joined "$left")"
registry=$(registry_text)
[ -n "$registry" ] || fail "the registry export is empty"
if grep -qi quorel <<<"$registry"; then
  fail "left in the registry: $(grep -i quorel <<<"$registry" | head -n5 | tr '\n' ' ')"
fi

echo "time: whole test $(since "$started") s"
if [ $failures -ne 0 ]; then
  echo "package_test: $failures failures" >&2
  exit 1
fi
if [ $stand_in -eq 1 ]; then what="a stand-in quorel.exe"; else what="quorel.exe"; fi
echo "ok: the Windows package of $what installs for the current user and for all users, runs, and uninstalls leaving nothing behind; the ZIP holds the program, its panel file, the board program, avrdude.exe with its avrdude.conf, licence and source, the licences of libmosquitto and OpenSSL, the user's guide and LICENSE"
