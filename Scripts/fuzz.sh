#!/usr/bin/env bash
# Builds the libFuzzer targets of Tests/Fuzz into build-fuzz/ (clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer throughout) and runs them.
#
# Usage:
#   Scripts/fuzz.sh --replay                   every target over its seeds and regressions once (CI)
#   Scripts/fuzz.sh --seconds N [TARGET...]    fuzz each target (default: all) for N seconds
#   Scripts/fuzz.sh --list                     the targets
#
# TARGET is a source's name under Tests/Fuzz (AudioFileFuzzer, ...; "AudioFile" will do).
# A campaign grows a work corpus in build-fuzz/fuzz/corpus/TARGET/ (kept between runs, started
# from Tests/Fuzz/Seeds/TARGET/ and Regressions/TARGET/) and prints per target the executions,
# the final coverage ("cov:") and whether it found anything. An input that makes a target fail
# is saved as build-fuzz/fuzz/findings/TARGET/crash-<sha1> (or leak-, timeout-, oom-); reproduce
# it with `build-fuzz/bin/TARGET FILE`, and once it is mended copy it into
# Tests/Fuzz/Regressions/TARGET/ so that --replay keeps checking it. libFuzzer's full output is in
# build-fuzz/fuzz/logs/TARGET.log. Extra libFuzzer flags go in FUZZ_ARGS (for example "-jobs=2").
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

mode="${1:-}"
[ -n "$mode" ] || usage
shift
seconds=0
case "$mode" in
  --replay | --list) ;;
  --seconds)
    seconds="${1:-}"
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
    shift
    ;;
  *) usage ;;
esac

build_dir=build-fuzz
fuzz_dir=Tests/Fuzz
work_dir="$build_dir/fuzz"

all_targets=()
for source in "$fuzz_dir"/*Fuzzer.cpp; do
  all_targets+=("$(basename "$source" .cpp)")
done
if [ "$mode" = --list ]; then
  printf '%s\n' "${all_targets[@]}"
  exit 0
fi

targets=()
for name in "$@"; do
  [[ "$name" == *Fuzzer ]] || name="${name}Fuzzer"
  [ -f "$fuzz_dir/$name.cpp" ] || { echo "fuzz.sh: no target $name (see --list)" >&2; exit 2; }
  targets+=("$name")
done
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")

# Build: clang for libFuzzer, its own tree, only what the targets need.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -G Ninja -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTERVANE_FUZZ=ON -DTERVANE_BUILD_TESTS=OFF -DTERVANE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
fi
cmake --build "$build_dir" --target TervaneFuzzers -j "${FUZZ_BUILD_JOBS:-$(nproc)}"

# The library's log stays off the console, OpenMP waits passively, temporary files stay in the
# build tree, and a sanitizer report ends the input with a symbolised stack.
export TERVANE_LOG_CONSOLE=0 OMP_WAIT_POLICY=PASSIVE
export TMPDIR="$PWD/$work_dir/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/$fuzz_dir/lsan.supp}"
if command -v llvm-symbolizer-14 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14)}"
fi
mkdir -p "$TMPDIR" "$work_dir/logs"

dictionary_args() {
  local dictionary="$fuzz_dir/Dictionaries/$1.dict"
  [ -f "$dictionary" ] && echo "-dict=$dictionary"
  return 0
}

read -r -a extra_args <<<"${FUZZ_ARGS:-}"
failed=()

if [ "$mode" = --replay ]; then
  for target in "${targets[@]}"; do
    mapfile -t inputs < <(find "$fuzz_dir/Seeds/$target" "$fuzz_dir/Regressions/$target" -type f ! -name '.*' 2>/dev/null | sort)
    log="$work_dir/logs/$target.replay.log"
    if [ "${#inputs[@]}" -eq 0 ]; then
      echo "$target: no inputs"
      continue
    fi
    # A single allocation over 1 GiB fails the input too: no input here needs one, and a
    # file that declares gigabytes must not get them.
    if "$build_dir/bin/$target" -timeout=60 -rss_limit_mb=4096 -malloc_limit_mb=1024 "${extra_args[@]}" "${inputs[@]}" >"$log" 2>&1; then
      echo "$target: ${#inputs[@]} inputs pass"
    else
      echo "$target: FAILED (see $log)"
      grep -m1 -E 'ERROR: |runtime error:|fuzz property violated' "$log" | sed 's/^/    /' || true
      failed+=("$target")
    fi
  done
else
  for target in "${targets[@]}"; do
    corpus="$work_dir/corpus/$target"
    findings="$work_dir/findings/$target"
    log="$work_dir/logs/$target.log"
    mkdir -p "$corpus" "$findings"
    read_only=()
    for folder in "$fuzz_dir/Seeds/$target" "$fuzz_dir/Regressions/$target"; do
      [ -d "$folder" ] && read_only+=("$folder")
    done
    before=$(find "$findings" -type f | wc -l)
    status=0
    "$build_dir/bin/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" $(dictionary_args "$target") "${extra_args[@]}" \
      "$corpus" "${read_only[@]}" >"$log" 2>&1 || status=$?
    executions=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
    if [ "$status" -eq 0 ] && [ "$(find "$findings" -type f | wc -l)" -eq "$before" ]; then
      echo "$target: ${executions:-?} executions, ${coverage:-no coverage line}, corpus $(find "$corpus" -type f | wc -l) inputs, nothing found"
    elif grep -q "Test unit written to" "$log"; then
      echo "$target: ${executions:-?} executions, ${coverage:-no coverage line}: FOUND A FAILURE"
      grep -m1 -E 'ERROR: |runtime error:|fuzz property violated' "$log" | sed 's/^/    /' || true
      grep -o "Test unit written to .*" "$log" | sed 's/^/    saved: /; s/Test unit written to //' || true
      if grep -m1 -E '^ +#0 ' "$log" | grep -q 'libtorch'; then
        echo "    the crashing frame is inside libtorch: mend it before libtorch sees the input, or keep it in Tests/Fuzz/Known/$target/ with a README entry"
      fi
      failed+=("$target")
    else
      echo "$target: did not run to the end (exit $status), see $log"
      tail -n 3 "$log" | sed 's/^/    /'
      failed+=("$target")
    fi
  done
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: failures in ${failed[*]}" >&2
  exit 1
fi
