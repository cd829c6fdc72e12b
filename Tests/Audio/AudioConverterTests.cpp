/*
 * Checks AudioConverter, which turns audio files, PCM buffers and sample buffers into 16 kHz mono
 * float samples, and AudioWAV, which writes 16-bit PCM WAV data. Inputs are synthetic tones, noise
 * and silence in several rates, sample formats and layouts. Most comparisons resample an uneven
 * stereo tone and match it, edges excluded, against the same tone generated directly at 16 kHz.
 * Other tests pin exact error kinds and descriptions, the debug log lines, one converter used from
 * several threads, and the byte-exact WAV header and sample encoding.
 */
#include "Support/AudioFixtures.hpp"
#include "Support/CapturingLogSink.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Audio/AudioConverter.hpp>
#include <Tervane/Audio/AudioWAV.hpp>
#include <Tervane/Platform/AVAudioConverterError.hpp>
#include <Tervane/Platform/AVAudioFileError.hpp>
#include <Tervane/Platform/Error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Tervane {
namespace {

using Common = AVAudioCommonFormat;
using Kind = AudioConverterError::Kind;
using Testing::AudioFileKind;
using Testing::Channels;

// Largest absolute difference over the overlap of a and b, skipping margin samples at both ends;
// an overlap of at most 2 × margin samples gives 0.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t margin) {
    float largest = 0;
    for (std::size_t i = margin; i + margin < std::min(a.size(), b.size()); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

// Runs call and returns the kind of the AudioConverterError it throws. Other exceptions pass
// through, and a call that throws nothing records a test failure and returns conversionFailed so
// the comparison can still run.
template <typename Call>
Kind thrownKind(Call call) {
    try {
        (void)call();
    } catch (const AudioConverterError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no AudioConverterError";
    return Kind::conversionFailed;
}

// Left carries twice the tone and right silence, so only a true average gives the tone back.
Channels unevenStereo(double rate, double seconds) {
    // The average is (0.8 × tone + 0) / 2, the 0.4-amplitude tone the tests generate at 16 kHz.
    return {Testing::tone(440, seconds, rate, 0.8F), Testing::silence(seconds, rate)};
}

TEST(AudioConverterFile, SixteenKilohertzMonoFloatComesBackUnchanged) {
    Testing::TemporaryDirectory directory;
    const std::vector<float> noise = Testing::noise(1.5, 16000, 0.9F);
    const auto path = Testing::writeAudioFile(directory.path(), "mono", AudioFileKind::wavFloat32, {noise}, 16000);
    const AudioConverter converter;
    // Already in the target format, the file's samples come back exactly equal through both the
    // path and the string overload.
    EXPECT_EQ(converter.resampleAudioFile(path), noise);
    EXPECT_EQ(converter.resampleAudioFile(path.string()), noise);
}

TEST(AudioConverterFile, StereoFilesBecomeSixteenKilohertzMono) {
    struct Case {
        AudioFileKind kind;
        double rate;
    };
    const Case cases[] = {{AudioFileKind::wavInt16, 44100}, {AudioFileKind::wavFloat32, 48000}};
    Testing::TemporaryDirectory directory;
    const std::vector<float> expected = Testing::tone(440, 2.0, 16000, 0.4F);
    for (const Case& c : cases) {
        SCOPED_TRACE(Testing::kindName(c.kind) + " at " + std::to_string(c.rate));
        const auto path = Testing::writeAudioFile(directory.path(), Testing::kindName(c.kind), c.kind,
                                                  unevenStereo(c.rate, 2.0), c.rate);
        const std::vector<float> samples = AudioConverter().resampleAudioFile(path);
        // Two seconds at 16 kHz gives 32000 samples from either 44100 or 48000 Hz.
        EXPECT_EQ(samples.size(), 32000U);
        // The 64 samples at each end are left out of the 0.01 tolerance.
        EXPECT_LT(largestDifference(samples, expected, 64), 0.01F);
    }
}

TEST(AudioConverterFile, AnEmptyFileGivesNoSamples) {
    Testing::TemporaryDirectory directory;
    const auto path = Testing::writeAudioFile(directory.path(), "empty", AudioFileKind::wavInt16, Channels{{}, {}}, 44100);
    // An empty file yields an empty vector rather than an error.
    EXPECT_TRUE(AudioConverter().resampleAudioFile(path).empty());
}

TEST(AudioConverterFile, FileFailuresPassThroughUnchanged) {
    Testing::TemporaryDirectory directory;
    // A missing file raises AVAudioFileError from the file layer, not an AudioConverterError.
    EXPECT_THROW((void)AudioConverter().resampleAudioFile(directory / "missing.wav"), AVAudioFileError);
}

TEST(AudioConverterBuffer, ATargetFormatBufferIsCopiedUpToItsFrameLength) {
    const std::vector<float> samples = Testing::noise(0.1, 16000);
    // 0.1 s at 16 kHz is 1600 frames; frameLength 1000 limits the copy to the first 1000.
    const auto buffer = Testing::makePCMBuffer({samples}, 16000);
    buffer->setFrameLength(1000);
    EXPECT_EQ(AudioConverter().resampleBuffer(buffer), std::vector<float>(samples.begin(), samples.begin() + 1000));
}

TEST(AudioConverterBuffer, StereoBuffersAreAveragedAndResampled) {
    struct Case {
        double rate;
        Common common;
        bool interleaved;
    };
    // Planar float at 48 kHz, interleaved float at 44.1 kHz and interleaved 16-bit at 48 kHz.
    const Case cases[] = {{48000, Common::pcmFormatFloat32, false},
                          {44100, Common::pcmFormatFloat32, true},
                          {48000, Common::pcmFormatInt16, true}};
    const std::vector<float> expected = Testing::tone(440, 1.0, 16000, 0.4F);
    for (const Case& c : cases) {
        const auto buffer = Testing::makePCMBuffer(unevenStereo(c.rate, 1.0), c.rate, c.common, c.interleaved);
        SCOPED_TRACE(buffer->format()->description());
        const std::vector<float> samples = AudioConverter().resampleBuffer(buffer);
        // One second in gives 16000 samples out in each layout.
        EXPECT_EQ(samples.size(), 16000U);
        EXPECT_LT(largestDifference(samples, expected, 64), 0.01F);
    }
}

TEST(AudioConverterBuffer, SixChannelsAreAveragedAtEveryThirdFrame) {
    Channels channels;
    for (std::uint32_t c = 0; c < 6; ++c) {
        channels.push_back(Testing::noise(0.1, 48000, 0.5F, c + 1));  // 4800 frames each
    }
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
        const auto buffer = Testing::makePCMBuffer(channels, 48000, Common::pcmFormatFloat32, interleaved);
        const std::vector<float> samples = AudioConverter().resampleBuffer(buffer);
        // 4800 frames at 48 kHz become 1600 at 16 kHz, a ratio of 3. Each output must equal the
        // plain six-channel mean of input frame 3i within 1e-6 in both layouts, so no filtering is
        // applied on this path.
        ASSERT_EQ(samples.size(), 1600U);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            float sum = 0;
            for (const auto& channel : channels) {
                sum += channel[3 * i];
            }
            ASSERT_NEAR(samples[i], sum / 6, 1e-6F) << i;
        }
    }
}

TEST(AudioConverterBuffer, ManyChannelsInterpolateBetweenFramesAndHoldTheLast) {
    // The three channels average to 1, 2 and 3 per frame.
    const Channels channels = {{3, 6, 9}, {0, 0, 0}, {0, 0, 0}};
    // Upsampling by two: halfway points between frames, then the last frame repeated.
    const auto upsampled = AudioConverter().resampleBuffer(Testing::makePCMBuffer(channels, 8000));
    // From 8 kHz to 16 kHz: 1, midpoint 1.5, 2, midpoint 2.5, 3, then 3 again because no frame
    // follows the last.
    EXPECT_THAT(upsampled, testing::Pointwise(testing::FloatEq(), std::vector<float>{1, 1.5F, 2, 2.5F, 3, 3}));
    // At the target rate the average alone.
    const auto same = AudioConverter().resampleBuffer(Testing::makePCMBuffer(channels, 16000));
    EXPECT_THAT(same, testing::Pointwise(testing::FloatEq(), std::vector<float>{1, 2, 3}));
}

TEST(AudioConverterBuffer, FailuresAreReportedByKind) {
    const Channels six(6, Testing::silence(0.01, 48000));
    // Six interleaved 16-bit channels fail with failedToCreateBuffer.
    EXPECT_EQ(thrownKind([&] {
                  return AudioConverter().resampleBuffer(Testing::makePCMBuffer(six, 48000, Common::pcmFormatInt16, true));
              }),
              Kind::failedToCreateBuffer);
    // No platform converter resamples to a fractional rate.
    const AudioConverter fractional(AVAudioFormat::make(Common::pcmFormatFloat32, 16000.5, 1, false));
    EXPECT_EQ(thrownKind([&] { return fractional.resampleBuffer(Testing::makePCMBuffer(unevenStereo(48000, 0.01), 48000)); }),
              Kind::failedToCreateConverter);
    // A null buffer is a std::invalid_argument, not an AudioConverterError.
    EXPECT_THROW((void)AudioConverter().resampleBuffer(nullptr), std::invalid_argument);
}

TEST(AudioConverterSampleBuffer, SampleBuffersAreConvertedInAnyLayout) {
    struct Case {
        double rate;
        Common common;
        bool interleaved;
    };
    const Case cases[] = {{48000, Common::pcmFormatFloat32, false}, {44100, Common::pcmFormatInt16, true}};
    const std::vector<float> expected = Testing::tone(440, 1.0, 16000, 0.4F);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate));
        const auto sample = Testing::makeSampleBuffer(unevenStereo(c.rate, 1.0), c.rate, c.common, c.interleaved);
        const std::vector<float> samples = AudioConverter().resampleSampleBuffer(sample);
        EXPECT_EQ(samples.size(), 16000U);
        EXPECT_LT(largestDifference(samples, expected, 64), 0.01F);
    }
    // Already 16 kHz mono float: through the converter, sample for sample.
    const std::vector<float> noise = Testing::noise(0.2, 16000);
    // A 16 kHz mono float sample buffer comes back exactly equal.
    EXPECT_EQ(AudioConverter().resampleSampleBuffer(Testing::makeSampleBuffer({noise}, 16000)), noise);
}

TEST(AudioConverterSampleBuffer, ExtractionKeepsTheFormatAndEveryFrame) {
    const Channels stereo = {Testing::noise(0.05, 22050, 0.5F, 1), Testing::noise(0.05, 22050, 0.5F, 2)};
    const auto buffer = AudioConverter().extractAVAudioPCMBuffer(Testing::makeSampleBuffer(stereo, 22050));
    // Extraction keeps the source format, stereo 22050 Hz planar float, unconverted.
    EXPECT_EQ(buffer->format()->description(), "2 ch, 22050 Hz, Float32, non-interleaved");
    EXPECT_EQ(Testing::channelsOf(*buffer), stereo);

    // A sample buffer with no frames gives an empty PCM buffer and an empty resample.
    const auto empty = AudioConverter().extractAVAudioPCMBuffer(Testing::makeSampleBuffer(Channels{{}}, 16000));
    EXPECT_EQ(empty->frameLength(), 0U);
    EXPECT_TRUE(AudioConverter().resampleSampleBuffer(Testing::makeSampleBuffer(Channels{{}}, 16000)).empty());
}

TEST(AudioConverterSampleBuffer, UnusableSampleBuffersAreRejected) {
    // A sample buffer with no format description and a null one both report
    // sampleBufferFormatMissing.
    EXPECT_EQ(thrownKind([] { return AudioConverter().resampleSampleBuffer(CMSampleBuffer::makeWithoutFormat(160)); }),
              Kind::sampleBufferFormatMissing);
    EXPECT_EQ(thrownKind([] { return AudioConverter().extractAVAudioPCMBuffer(nullptr); }),
              Kind::sampleBufferFormatMissing);
    // 24-bit floats exist in no format.
    AudioStreamBasicDescription floats24;
    floats24.mSampleRate = 16000;
    floats24.mFormatID = kAudioFormatLinearPCM;
    floats24.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    floats24.mBytesPerPacket = 3;
    floats24.mFramesPerPacket = 1;
    floats24.mBytesPerFrame = 3;
    floats24.mChannelsPerFrame = 1;
    floats24.mBitsPerChannel = 24;
    // Six zero bytes make two 3-byte frames; the failure comes from the description, reported as
    // failedToCreateSourceFormat.
    const auto sample = CMSampleBuffer::make(floats24, {std::vector<std::byte>(6)});
    EXPECT_EQ(thrownKind([&] { return AudioConverter().resampleSampleBuffer(sample); }),
              Kind::failedToCreateSourceFormat);
}

TEST(AudioConverterError, DescriptionsAreExact) {
    class Underlying final : public Error {
    public:
        Underlying() : Error("resampler out of memory") {}
    };
    // An underlying error's description follows the lead-in; a null one reads "Unknown error".
    const std::pair<AudioConverterError, std::string> cases[] = {
        {AudioConverterError::conversionFailed(std::make_shared<Underlying>()),
         "Audio conversion failed: resampler out of memory"},
        {AudioConverterError::conversionFailed(nullptr), "Audio conversion failed: Unknown error"},
        // The platform converter's own description opens the same way; the lead-in is said once.
        {AudioConverterError::conversionFailed(std::make_shared<AVAudioConverterError>(
             AVAudioConverterError::Kind::conversionFailed, "Invalid argument")),
         "Audio conversion failed: Invalid argument"},
        {AudioConverterError::sampleBufferCopyFailed(-12731),
         "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
    }
    // status() returns the code the error was built with.
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).status(), -12731);
}

TEST(AudioConverterLogging, DebugSummariesOnlyWhenAskedFor) {
    Testing::LogCapture capture;
    const auto mono48k = Testing::makePCMBuffer({Testing::tone(440, 0.1, 48000)}, 48000);
    const auto six48k = Testing::makePCMBuffer(Channels(6, Testing::tone(440, 0.1, 48000)), 48000);
    (void)AudioConverter().resampleBuffer(mono48k);
    (void)AudioConverter().resampleBuffer(six48k);
    // The default converter logs nothing on either path.
    EXPECT_TRUE(capture->messages("AudioConverter").empty());

    // The second argument enables debug logs; the first is null here, and the logged target is
    // still 16000 Hz.
    const AudioConverter debugging(nullptr, true);
    (void)debugging.resampleBuffer(mono48k);
    (void)debugging.resampleBuffer(six48k);
    // One line per call: the mono buffer logs "Audio conversion" with 4800 → 1600 samples and
    // ratio 1600 / 4800; the six-channel buffer logs "Manual resampling" with its channel count
    // and rates.
    EXPECT_THAT(capture->messages("AudioConverter"),
                testing::ElementsAre("Audio conversion: 4800 samples → 1600 samples, ratio: 0.3333333333333333",
                                     "Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"));
}

TEST(AudioConverterThreads, OneConverterServesSeveralThreads) {
    const AudioConverter converter;
    const auto buffer = Testing::makePCMBuffer(unevenStereo(44100, 0.5), 44100);
    // Reference result from the calling thread, computed before any worker starts.
    const std::vector<float> expected = converter.resampleBuffer(buffer);
    std::vector<std::vector<float>> results(4);
    {
        // The jthreads join when this block ends, so every result is written before it is
        // compared.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            // Each thread its own input: a PCM buffer is not safe to share while it is read.
            threads.emplace_back([&converter, &result] {
                result = converter.resampleBuffer(Testing::makePCMBuffer(unevenStereo(44100, 0.5), 44100));
            });
        }
    }
    for (const auto& result : results) {
        // Every thread must match the single-threaded result exactly.
        EXPECT_EQ(result, expected);
    }
}

// Little-endian bytes of 16-bit values. The cast to uint16 keeps the two's complement pattern, so
// -16383 becomes 0xC001 and is written 0x01 then 0xC0.
std::vector<std::uint8_t> littleEndian16(std::initializer_list<std::int16_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::int16_t v : values) {
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

TEST(AudioWAV, WritesTheCanonicalHeaderAndPeakNormalisedSamples) {
    // The RIFF size 40 is 36 plus the 4 data bytes. 0.5 is the peak and maps to 32767; -0.25, half
    // the peak, gives -16383.
    const std::vector<std::uint8_t> expected = {
        'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E',
        'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0,  // 16000
        0x00, 0x7D, 0, 0,  // 32000
        2, 0, 16, 0,
        'd', 'a', 't', 'a', 4, 0, 0, 0,
        0xFF, 0x7F,  // 32767
        0x01, 0xC0,  // -16383
    };
    EXPECT_EQ(AudioWAV::data(std::vector<float>{0.5F, -0.25F}, 16000), expected);

    const Testing::TemporaryDirectory folder;
    AudioWAV::write(folder / "two.wav", std::vector<float>{0.5F, -0.25F}, 16000);
    std::ifstream file(folder / "two.wav", std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), expected);
    // Writing into a directory that does not exist raises FileError.
    EXPECT_THROW(AudioWAV::write(folder / "missing" / "two.wav", std::vector<float>{0.5F}, 16000), FileError);
}

TEST(AudioWAV, SizesSilenceAndOddValues) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        std::vector<std::uint8_t> data;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Empty input writes only the 44-byte header and silence stays zero. Otherwise samples are
    // scaled so the largest finite magnitude becomes 32767: 0.5 in the NaN case and 0.001 in the
    // quiet case, whose -0.0005 gives -16383. The NaN sample itself is written as 32767.
    const Case cases[] = {
        {"empty", {}, {}},
        {"silence", {0, 0, 0}, littleEndian16({0, 0, 0})},
        {"not a number", {nan, 0.5F, -0.5F}, littleEndian16({32767, 32767, -32767})},
        {"quiet", {0.001F, -0.0005F}, littleEndian16({32767, -16383})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = AudioWAV::data(c.samples, 16000);
        ASSERT_EQ(bytes.size(), 44 + c.data.size());
        // These data sizes fit in one byte, so the low byte is the whole length field.
        const auto size = static_cast<std::uint8_t>(c.data.size());
        // Bytes 4 to 7 hold the data size + 36; the data chunk header sits at bytes 36 to 43.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8),
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(size + 36), 0, 0, 0}));
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 36, bytes.begin() + 44),
                  (std::vector<std::uint8_t>{'d', 'a', 't', 'a', size, 0, 0, 0}));
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()), c.data);
    }
}

TEST(AudioWAV, RatesAreTruncatedAndUnusableRatesRejected) {
    const std::vector<std::uint8_t> bytes = AudioWAV::data(std::vector<float>{0.1F}, 22050.9);
    // 22050 Hz, and a byte rate of ⌊44101.8⌋ = 44101.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.begin() + 32),
              (std::vector<std::uint8_t>{0x22, 0x56, 0, 0, 0x45, 0xAC, 0, 0}));
    // NaN, negative and 3e9 Hz rates are rejected with std::invalid_argument.
    for (const double rate : {std::nan(""), -1.0, 3e9}) {
        EXPECT_THROW((void)AudioWAV::data(std::vector<float>{0.1F}, rate), std::invalid_argument) << rate;
    }
}

}  // namespace
}  // namespace Tervane
