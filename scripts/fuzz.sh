#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and UBSan
# on) and runs a campaign on one target or on each in turn.
#
#   bash scripts/fuzz.sh TARGET [SECONDS]     (SECONDS per target, default 60)
#   bash scripts/fuzz.sh all [SECONDS]
#   bash scripts/fuzz.sh list
#
# Targets: bus_position bus_event notify site_list config time json (fuzz/).
# Installs clang and its runtime (Debian packages) when missing; the ordinary
# build never needs them.
#
# Settings (environment):
#   KELVANE_FUZZ_BUILD_DIR  build tree (default: build/fuzz in the repository)
#   KELVANE_JOBS            parallel build jobs (default: all cores)
#   KELVANE_FUZZ_ARGS       extra libFuzzer arguments (e.g. "-max_len=4096", or
#                           "-fork=4 -ignore_crashes=1" to go on after a crash)
#
# Each campaign starts from the checked-in seeds (fuzz/corpus/TARGET, never
# written) and keeps what it finds in <build>/corpus/TARGET; a crash lands in
# <build>/artifacts/TARGET/ and makes the script exit non-zero. Replay one
# with: <build>/fuzz/fuzz_TARGET <artifact>
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=(bus_position bus_event notify site_list config time json)

usage() {
  sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
target=$1
seconds=${2:-60}
case "$seconds" in '' | *[!0-9]*) usage ;; esac
if [ "$target" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ "$target" = all ]; then
  selected=("${targets[@]}")
else
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$target" ] && found=1; done
  [ "$found" = 1 ] || { echo "unknown target: $target (try: list)" >&2; exit 2; }
  selected=("$target")
fi

build_dir=${KELVANE_FUZZ_BUILD_DIR:-build/fuzz}
case "$build_dir" in /*) ;; *) build_dir=$repo/$build_dir ;; esac
jobs=${KELVANE_JOBS:-$(nproc)}

bash "$repo/scripts/install-deps.sh"
# clang 14 of Debian 12 and the runtime that holds libFuzzer.
bash "$repo/scripts/install-deps.sh" clang libclang-rt-dev

CC=clang CXX=clang++ cmake -S "$repo" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" \
  -DKELVANE_SANITIZE=ON -DKELVANE_FUZZ_LIBFUZZER=ON -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$jobs" --target "${selected[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${selected[@]}"; do
  work=$build_dir/corpus/$t
  artifacts=$build_dir/artifacts/$t
  mkdir -p "$work" "$artifacts"
  printf '\n==== %s: %d s ====\n' "$t" "$seconds"
  before=$(find "$artifacts" -type f | wc -l)
  result=0
  # shellcheck disable=SC2086 # the extra arguments are split on purpose
  "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${KELVANE_FUZZ_ARGS:-} "$work" "$repo/fuzz/corpus/$t" || result=$?
  # With -fork and -ignore_crashes libFuzzer goes on after a crash and may
  # exit with 0: the new artifacts tell.
  found=$(( $(find "$artifacts" -type f | wc -l) - before ))
  if [ "$result" != 0 ] || [ "$found" -gt 0 ]; then
    echo "fuzz_$t failed ($found new inputs in $artifacts/)" >&2
    status=1
  fi
done
exit "$status"
