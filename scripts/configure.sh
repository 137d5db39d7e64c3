# Sourced by the build scripts: configure a CMake tree quietly, but show everything
# cmake said when it fails, so that a missing package is named on the screen.
#   configure BUILD_DIR [cmake options...]
configure() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "configure of $dir failed (cmake's output above)" >&2
    return 1
  fi
  rm -f "$log"
}
