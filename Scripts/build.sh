#!/usr/bin/env bash
# Configures and builds Tervane into build/ (build-asan/ with --sanitize, build-tsan/ with --tsan).
# Usage: Scripts/build.sh [--sanitize|--tsan] [--target NAME...] [extra CMake arguments...]
# (--target names come right after the build kind; without them everything is built).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build_dir=build-asan
  cmake_args+=(-DTERVANE_SANITIZE=ON)
elif [ "${1:-}" = "--tsan" ]; then
  shift
  build_dir=build-tsan
  cmake_args+=(-DTERVANE_SANITIZE_THREAD=ON)
fi
targets=()
while [ "${1:-}" = "--target" ]; do
  targets+=(--target "$2")
  shift 2
done

cmake -G Ninja -S . -B "$build_dir" "${cmake_args[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
