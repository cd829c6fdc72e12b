#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the tool need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # model runtime (the engine silences libtorch's glog logging through glog's own flags)
  libtorch-dev libgoogle-glog-dev
  # audio decoding and resampling
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # vector routines
  libopenblas-dev
  # JSON, HTTP, system log, UUIDs
  nlohmann-json3-dev libcurl4-openssl-dev libsystemd-dev uuid-dev
  # tests and benchmarks (GNU time: wall time and peak memory of the benchmark scripts' steps)
  googletest libgtest-dev libgmock-dev libbenchmark-dev time
  # fixture audio: speech synthesis and encoders for other containers
  espeak-ng ffmpeg
  # the model-side Python package (converters, replicas, training, evaluation); Debian's
  # python3-torch is the release of libtorch-dev, so the programs it saves load in the runtime
  python3 python3-torch python3-torchaudio python3-numpy python3-yaml python3-sentencepiece
  python3-onnx
  # training data: sentence sources and audio effects
  sox libsox-fmt-all wordnet-base fortunes
  # the tervane command: argument parsing and its HTTP server
  libcli11-dev libcpp-httplib-dev
  # the HTML report's test opens it in a headless browser
  chromium
  # fuzz targets: libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
  clang-14 libfuzzer-14-dev
  # the model runtime checks program archives with zlib before libtorch reads them
  zlib1g-dev
)

# Nothing to do when every package is already there (keeps repeated builds fast).
all_installed() {
  local status
  status=$(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null) || return 1
  [ "$(grep -c '^install ok installed$' <<<"$status")" -eq "${#packages[@]}" ]
}
if all_installed; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
