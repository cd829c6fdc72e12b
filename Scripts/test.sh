#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite.
# Usage: Scripts/test.sh [--sanitize|--tsan]
#   --sanitize: AddressSanitizer + UBSan build in build-asan/ and the suite there, less the
#               Python package's tests (no C++ in them), the install test (an instrumented
#               library cannot link an uninstrumented consumer) and the three-hour recordings
#               (minutes of uninstrumented model work under the sanitizers).
#   --tsan:     ThreadSanitizer build in build-tsan/ of the threaded parts' tests (streaming
#               recognition, the online diarizer and its speaker store, the offline manager),
#               with libtorch's and OpenMP's own reports suppressed by Tests/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."

Scripts/install-deps.sh

case "${1:-}" in
--sanitize)
  # No leak check: LeakSanitizer's tracer itself crashes now and then at the exit of a process
  # that ran libtorch's OpenMP pool (and the tool then exits 1). The fuzz targets keep it.
  export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  Scripts/build.sh --sanitize
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -E '^python\.|^install\.|LongRecording'
  ;;
--tsan)
  export TSAN_OPTIONS="suppressions=$PWD/Tests/tsan.supp ${TSAN_OPTIONS:-}"
  Scripts/build.sh --tsan --target TervaneASRStreamingTests --target TervaneDiarizerOnlineTests \
    --target TervaneDiarizerOfflineTests
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" \
    -R '^(StreamingAsrManager|StreamingAsrSession|DiarizerManager|SpeakerManager|OfflineDiarizerManager)\.'
  ;;
"")
  Scripts/build.sh
  ctest --test-dir build --output-on-failure -j "$(nproc)"
  ;;
*)
  echo "usage: $0 [--sanitize|--tsan]" >&2
  exit 2
  ;;
esac
