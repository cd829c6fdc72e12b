// Arbitrary samples and sample rates for the WAV writer: the header must describe the data,
// the data must be the normalised samples, and a file written with a usable rate must read
// back through the platform's decoder as exactly those samples.
#include "FuzzSupport.hpp"

#include <Tervane/Audio/AudioWAV.hpp>
#include <Tervane/Platform/AVAudioFile.hpp>
#include <Tervane/Platform/AVAudioPCMBuffer.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

using Tervane::Fuzzing::require;

// This reads a little-endian 32-bit field: bytes 2C 00 00 00 give 44.
std::uint32_t uint32At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 | std::uint32_t{bytes[offset + 2]} << 16 |
           std::uint32_t{bytes[offset + 3]} << 24;
}

// This reads a little-endian signed 16-bit sample: bytes 00 80 give -32768.
std::int16_t int16At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::int16_t>(std::uint16_t{bytes[offset]} | std::uint16_t(bytes[offset + 1] << 8));
}

/// Any double, NaN, infinities and negative values included, chosen by the input's bytes.
double sampleRate(FuzzedDataProvider& input) {
    // The input's bytes choose one of four ways to make the rate, so whole numbers, large
    // fractions and arbitrary doubles are all reached.
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return input.ConsumeIntegralInRange(0, 384000);
    case 1: return input.ConsumeFloatingPointInRange(0.0, 5e9);
    case 2: {
        // Reinterpreting 64 raw bits reaches NaN, both infinities, subnormals and negative values.
        const auto bits = input.ConsumeIntegral<std::uint64_t>();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    default: return input.ConsumeFloatingPoint<double>();
    }
}

/// Writes the samples to a file, which must hold exactly `bytes` and decode to their values.
void readBack(std::span<const float> samples, const std::vector<std::uint8_t>& bytes, double rate) {
    const std::filesystem::path path = Tervane::Fuzzing::scratchDirectory() / "written.wav";
    // The same file is overwritten on each call, and what write stores must match data() byte for
    // byte.
    Tervane::AudioWAV::write(path, samples, rate);
    std::ifstream stored(path, std::ios::binary);
    const std::vector<std::uint8_t> contents{std::istreambuf_iterator<char>(stored), std::istreambuf_iterator<char>()};
    require(contents == bytes, "the file holds what data() returns");

    Tervane::AVAudioFile file(path);
    // The header holds the rate truncated to a whole number, so 22050.9 Hz reads back as 22050.
    require(file.processingFormat()->sampleRate() == std::trunc(rate) && file.processingFormat()->channelCount() == 1,
            "the file reads back at its rate, in one channel");
    const std::size_t count = samples.size();
    // The buffer has room for one frame more than was written, so a read that returned an extra
    // frame would show up in frameLength instead of being cut off; with no samples the capacity is
    // 1.
    const auto buffer = Tervane::AVAudioPCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(count + 1));
    require(buffer != nullptr, "a buffer for the read");
    file.read(*buffer);
    require(buffer->frameLength() == count, "every sample reads back");
    for (std::size_t i = 0; i < count; ++i) {
        // The expected value is the stored 16-bit sample divided by 32768: 32767 gives about
        // 0.99997 and -16384 gives -0.5.
        const float written = static_cast<float>(int16At(bytes, 44 + 2 * i));
        require(buffer->floatChannelData()[0][i] == written / 32768.0F, "each sample reads back as written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const double rate = sampleRate(input);
    const bool checkFile = input.ConsumeBool();
    const std::vector<std::uint8_t> raw = input.ConsumeRemainingBytes<std::uint8_t>();
    // The remaining bytes are read as floats, and 1 to 3 trailing bytes that do not make a whole
    // float are dropped; memcpy copies them without relying on the alignment of raw.
    std::vector<float> samples(raw.size() / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    }

    std::vector<std::uint8_t> bytes;
    try {
        bytes = Tervane::AudioWAV::data(samples, rate);
    } catch (const std::invalid_argument&) {
        // A refusal is allowed only for a non-finite or negative rate, or one whose byte rate
        // would not fit the 32-bit field: 2147483648 Hz gives 2^32.
        require(!std::isfinite(rate) || rate < 0 || rate * 2 >= 4294967296.0, "only an unusable rate is refused");
        return 0;
    }

    const std::size_t count = samples.size();
    // This is 16-bit mono, so 3 samples give 50 bytes.
    require(bytes.size() == 44 + 2 * count, "a 44-byte header and two bytes a sample");
    require(std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) == 0 &&
                std::memcmp(bytes.data() + 36, "data", 4) == 0,
            "the canonical chunk tags");
    // The RIFF size leaves out the tag and the size field itself (8 bytes); offset 40 holds the
    // data chunk's length.
    require(uint32At(bytes, 4) == bytes.size() - 8 && uint32At(bytes, 40) == 2 * count, "the sizes match the data");
    // The byte rate is truncated on its own: 22050.9 Hz gives 22050 and 44101.
    require(uint32At(bytes, 24) == static_cast<std::uint32_t>(rate) &&
                uint32At(bytes, 28) == static_cast<std::uint32_t>(rate * 2),
            "the rates are truncated to whole numbers");

    // The loudest finite sample becomes full scale; nothing exceeds it.
    float peak = 0;
    for (const float v : samples) {
        // NaN and infinite samples are left out of the peak, so they cannot set the scale.
        peak = std::isfinite(v) ? std::max(peak, std::fabs(v)) : peak;
    }
    int loudest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The sample is widened to int before abs, so a stored -32768 counts as 32768 and fails
        // the full-scale bound below.
        loudest = std::max(loudest, std::abs(int{int16At(bytes, 44 + 2 * i)}));
    }
    const bool allFinite = std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
    // Exactly full scale is required only when every sample is finite and at least one is
    // non-zero; silence and inputs holding NaN or infinities are held only to the bound.
    if (allFinite && peak > 0) {
        require(loudest == 32767, "the loudest sample is full scale");
    }
    require(loudest <= 32767, "no sample goes beyond full scale");

    // The decoder round trip runs only when the input asks for it and the rate lies between 1 and
    // 768000 Hz.
    if (checkFile && rate >= 1 && rate <= 768000) {
        readBack(samples, bytes, rate);
    }
    return 0;
}
