#!/usr/bin/env bash
# Runs frame_race in one of its modes and checks what ThreadSanitizer said about it.
#   expect_report.sh PROGRAM SUPPRESSIONS handover   no report, exit 0
#   expect_report.sh PROGRAM SUPPRESSIONS race       a data race reported between the
#                                                    worker's write after the hand-over
#                                                    and the GUI thread's read
set -uo pipefail
program=$1 suppressions=$2 mode=$3
log=$(mktemp)
trap 'rm -f "$log"' EXIT
TSAN_OPTIONS="suppressions=$suppressions:halt_on_error=0:exitcode=66:report_signal_unsafe=0" \
  QT_QPA_PLATFORM=offscreen "$program" "$mode" 2>"$log"
status=$?
cat "$log" >&2
races=$(grep -c "WARNING: ThreadSanitizer: data race" "$log")
case $mode in
  handover)
    if [ "$status" -ne 0 ] || [ "$races" -ne 0 ]; then
      echo "FAIL: the hand-over through the engine was reported or failed (exit $status, $races reports)" >&2
      exit 1
    fi ;;
  race)
    if [ "$races" -eq 0 ]; then
      echo "FAIL: ThreadSanitizer did not report the race made on purpose (exit $status)" >&2
      exit 1
    fi
    if ! grep -q "FrameRaceWriteAfterHandOver" "$log" || ! grep -q "FrameRaceReadOnTheGuiThread" "$log"; then
      echo "FAIL: a race was reported, but not the one made on purpose" >&2
      exit 1
    fi ;;
esac
echo "OK: $mode ($races data race reports, exit $status)"
