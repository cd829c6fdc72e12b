#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the prefix (nothing may depend on where it
# was installed), then builds and runs a program against it with find_package(Tervane) and
# with pkg-config, and runs the installed tools.
# Usage: install-test.sh BUILD_DIR CONSUMER_SOURCE_DIR DEMO_WAV
set -euo pipefail

build=$1
consumer=$2
demo=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The installed library must find its own models, not a folder named by the environment.
unset TERVANE_DEFAULT_MODELS

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

for path in bin/tervane bin/vexora_transcribe lib/libTervaneTorchRuntime.so lib/tervane/TervaneProcessStartup.o \
            lib/cmake/Tervane/TervaneConfig.cmake lib/cmake/Tervane/TervaneTargets.cmake lib/pkgconfig/tervane.pc \
            include/Tervane/ASR/AsrManager.hpp include/Tervane/Diarizer/Offline/Linkage/CentroidLinkage.h \
            share/tervane/models/vad; do
    [ -e "$prefix/$path" ] || fail "$path is not installed"
done
soname=$(objdump -p "$prefix/lib/libTervane.so" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] && [ -e "$prefix/lib/$soname" ] || fail "libTervane.so has no installed SONAME file ('$soname')"
# Consumers never see libtorch: no installed header or CMake file names it.
if grep -rlE 'torch/|Torch::|TORCH_' "$prefix/include" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
    fail "the installed interface mentions libtorch"
fi

check_consumer_output() {
    local output=$1
    grep -qx "models: $prefix/share/tervane/models" <<<"$output" || fail "shipped models not found in the prefix: $output"
    grep -qE '^vad: [0-9]+ segments$' <<<"$output" || fail "no VAD result: $output"
}

echo "== find_package(Tervane)"
cmake -S "$consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configuring against the installed tree"; }
cmake --build "$work/consumer-cmake" >"$work/build.log" || { cat "$work/build.log"; fail "building with CMake"; }
output=$("$work/consumer-cmake/consumer")
echo "$output"
check_consumer_output "$output"
# The start-up object is linked: the program restarts itself once with a passive OpenMP.
sections=$(objdump -h "$work/consumer-cmake/consumer")
grep -q preinit_array <<<"$sections" || fail "start-up object not linked"

echo "== pkg-config tervane"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion tervane)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/tervane.pc")" ] ||
    fail "pkg-config does not read tervane.pc"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/consumer-pc" "$consumer/main.cpp" \
    "$(pkg-config --variable=startup_object tervane)" $(pkg-config --cflags --libs tervane) \
    -Wl,-rpath,"$prefix/lib" || fail "building with pkg-config"
output=$("$work/consumer-pc")
echo "$output"
check_consumer_output "$output"

echo "== installed tools"
"$prefix/bin/tervane" --version
# No library path: the tools find libTervane (RPATH), the plug-in beside it and the shipped VAD.
vad=$(env -u LD_LIBRARY_PATH "$prefix/bin/tervane" vad "$demo")
echo "$vad"
grep -qE '^\[[0-9:.]+ -> [0-9:.]+\] speech$' <<<"$vad" || fail "the installed tervane found no speech in $demo"
libraries=$(ldd "$prefix/bin/vexora_transcribe")
grep -qF "$prefix/bin/../lib/libTervane.so" <<<"$libraries" || fail "vexora_transcribe does not use the installed library"
echo "install test passed"
