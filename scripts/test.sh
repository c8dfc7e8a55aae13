#!/usr/bin/env bash
# Installs what is missing, builds kelvane with its tests and runs every test;
# ctest starts the real peers (Redis, MariaDB, Kafka) for the tests that need
# them and stops them afterwards.
#
#   bash scripts/test.sh [extra ctest arguments...]
#
# Settings (environment):
#   KELVANE_BUILD_DIR       build tree (default: build/ci in the repository)
#   KELVANE_SANITIZE=0      build without AddressSanitizer/UBSan (default: with)
#   KELVANE_QUICK=1         run only the unit tests (ctest -L unit), no peers
#   KELVANE_TEST_PORT_BASE  first loopback port of the test peers (default: CMake's)
#   KELVANE_JOBS            parallel build jobs and tests (default: all cores)
#   CI=true                 a compiler warning fails the build (KELVANE_WERROR),
#                           as CI runs it; otherwise warnings are only printed
# Exits non-zero when anything fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

build_dir=${KELVANE_BUILD_DIR:-build/ci}
case "$build_dir" in /*) ;; *) build_dir=$repo/$build_dir ;; esac
jobs=${KELVANE_JOBS:-$(nproc)}
started=$SECONDS

section() {
  printf '\n==== %s (%d s) ====\n' "$*" $((SECONDS - started))
}

# Whatever the outcome, no peer of this build tree stays running.
stop_peers() {
  local status=$?
  local peer
  for peer in redis redis_auth mariadb kafka; do
    if [ -e "$build_dir/peers/$peer/$peer.pid" ]; then
      bash "$repo/scripts/peers/peer.sh" stop "$peer" "$build_dir/peers/$peer" || status=1
    fi
  done
  exit "$status"
}
trap stop_peers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

section "Installing dependencies"
bash "$repo/scripts/install-deps.sh"

section "Configuring $build_dir"
sanitize=ON
[ "${KELVANE_SANITIZE:-1}" = 0 ] && sanitize=OFF
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake_args=(-S "$repo" -B "$build_dir" -G Ninja -DKELVANE_SANITIZE=$sanitize -DKELVANE_WERROR=$werror)
if [ "$sanitize" = ON ]; then
  # The sanitizers' own advice: light optimisation, assertions on, line tables
  # for the reports; it also keeps the clean build short.
  cmake_args+=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
fi
[ -n "${KELVANE_TEST_PORT_BASE:-}" ] && cmake_args+=(-DKELVANE_TEST_PORT_BASE="$KELVANE_TEST_PORT_BASE")
cmake "${cmake_args[@]}"

section "Building with $jobs jobs (sanitizers: $sanitize)"
cmake --build "$build_dir" -j "$jobs"

# Leaks and undefined behaviour fail a test; the report goes to its output.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

ctest_args=(--test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs")
if [ "${KELVANE_QUICK:-0}" = 1 ]; then
  section "Running the unit tests"
  ctest_args+=(-L unit)
else
  section "Running all tests (the peers start on demand)"
fi
ctest "${ctest_args[@]}" "$@"

section "All tests passed"
