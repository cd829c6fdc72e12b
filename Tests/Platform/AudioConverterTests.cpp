/*
 * These tests check the platform AVAudioConverter on files written by the fixtures and on buffers
 * built in memory: output lengths, channel mixing, status sequences, limits and errors.
 * loadLikeTheTool drives it as the tool does, refilling one 65536-frame block from a file until
 * the status leaves haveData. convertAll instead feeds a single buffer through once() and gathers
 * output blocks of a chosen capacity. largestDifference compares two signals while skipping a
 * margin at each end, where the resampler's filter differs from an ideal sampling. A converter
 * keeps reporting endOfStream after the end until reset(), so tests either build a new converter
 * or reset between streams.
 */
#include "Support/AudioFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Platform/AVAudioConverter.hpp>
#include <Tervane/Platform/AVAudioFile.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tervane {
namespace {

using Common = AVAudioCommonFormat;
using InputStatus = AVAudioConverterInputStatus;
using OutputStatus = AVAudioConverterOutputStatus;
using Testing::AudioFileKind;
using Testing::Channels;

// The last argument of make is interleaved, so these formats are non-interleaved 32-bit float.
std::shared_ptr<AVAudioFormat> floatFormat(double rate, std::uint32_t channels) {
    return AVAudioFormat::make(Common::pcmFormatFloat32, rate, channels, false);
}

// The status of every convert call and the computed output capacity are kept as well as the
// samples, so tests can check the tool's sizing and its stopping point.
struct Loaded {
    std::vector<float> samples;
    std::vector<OutputStatus> statuses;
    AVAudioFrameCount outputCapacity = 0;
};

/// A file to 16 kHz mono the way the tool loads it: one 65536-frame input block refilled on
/// every request, output blocks sized for one input block plus 1024 frames, converting until
/// the status is not `haveData`.
Loaded loadLikeTheTool(const std::filesystem::path& path) {
    AVAudioFile file(path);
    const auto target = floatFormat(16000, 1);
    const auto converter = AVAudioConverter::make(file.processingFormat(), target);
    const auto input = AVAudioPCMBuffer::make(file.processingFormat(), 65536);
    EXPECT_TRUE(converter && input);
    Loaded loaded;
    const double ratio = target->sampleRate() / file.processingFormat()->sampleRate();
    // With 48000 Hz input, the ratio is 1/3 and 65536/3 truncates to 21845, giving 22869; with
    // 16000 Hz input it is 65536 + 1024 = 66560.
    loaded.outputCapacity = static_cast<AVAudioFrameCount>(ratio * input->frameCapacity()) + 1024;
    bool inputEnded = false;
    const AVAudioConverterInputBlock supply = [&](AVAudioPacketCount, InputStatus& status) -> std::shared_ptr<AVAudioPCMBuffer> {
        // Once a read has produced no frames, the supplier answers endOfStream without reading the
        // file again.
        if (inputEnded) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        try {
            file.read(*input);
        } catch (const Error&) {
            // A read that throws is treated as the end of the file: zeroing the length sends it
            // through the end-of-stream branch below.
            input->setFrameLength(0);
        }
        if (input->frameLength() == 0) {
            inputEnded = true;
            status = InputStatus::endOfStream;
            return nullptr;
        }
        status = InputStatus::haveData;
        // The same input buffer is handed back on every request, so each read overwrites the
        // frames supplied before.
        return input;
    };
    for (;;) {
        // Each call gets a fresh output buffer, because the frames appended below are copied out
        // of it.
        const auto output = AVAudioPCMBuffer::make(target, loaded.outputCapacity);
        std::shared_ptr<const Error> error;
        const OutputStatus status = converter->convert(*output, error, supply);
        // gtest evaluates the streamed message only when the check fails, which is exactly when
        // error is set.
        EXPECT_EQ(error, nullptr) << error->description();
        const float* samples = output->floatChannelData()[0];
        loaded.samples.insert(loaded.samples.end(), samples, samples + output->frameLength());
        loaded.statuses.push_back(status);
        // Any status other than haveData ends the loop, including inputRanDry and error; the last
        // block's frames are appended first.
        if (status != OutputStatus::haveData) {
            return loaded;
        }
    }
}

/// Supplies `buffer` once, then `then` on every later request.
AVAudioConverterInputBlock once(std::shared_ptr<AVAudioPCMBuffer> buffer, InputStatus then = InputStatus::endOfStream) {
    // The then status lets a test answer noDataNow instead of ending the stream.
    return [buffer, then, given = false](AVAudioPacketCount, InputStatus& status) mutable -> std::shared_ptr<AVAudioPCMBuffer> {
        if (given) {
            status = then;
            return nullptr;
        }
        given = true;
        status = InputStatus::haveData;
        return buffer;
    };
}

/// Converts all of `input` with output blocks of `capacity` frames, until the end of the stream.
Channels convertAll(AVAudioConverter& converter, std::shared_ptr<AVAudioPCMBuffer> input, AVAudioFrameCount capacity) {
    Channels result(converter.outputFormat()->channelCount());
    const AVAudioConverterInputBlock supply = once(std::move(input));
    // The call limit turns a converter that never leaves haveData into a failure instead of a
    // hang.
    for (int call = 0; call < 100000; ++call) {
        const auto output = AVAudioPCMBuffer::make(converter.outputFormat(), capacity);
        std::shared_ptr<const Error> error;
        const OutputStatus status = converter.convert(*output, error, supply);
        EXPECT_NE(status, OutputStatus::error) << error->description();
        const Channels block = Testing::channelsOf(*output);
        for (std::size_t c = 0; c < result.size(); ++c) {
            result[c].insert(result[c].end(), block[c].begin(), block[c].end());
        }
        // An error status also leaves the loop here, after its block has been appended.
        if (status != OutputStatus::haveData) {
            return result;
        }
    }
    ADD_FAILURE() << "the conversion never ended";
    return result;
}

// Only indices from margin up to the shorter length less margin are compared; with 48000 samples
// and margin 64 that is 64 to 47935. It returns 0 when nothing is left to compare.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t margin) {
    float largest = 0;
    for (std::size_t i = margin; i + margin < std::min(a.size(), b.size()); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

TEST(AudioConverter, TheToolsLoopYieldsEverySample) {
    struct Case {
        double rate;
        std::uint32_t channels;
        AVAudioFrameCount outputCapacity;
    };
    // Each capacity is 65536 × 16000 / rate truncated, plus 1024. For 44100 Hz, 23777.2 truncates
    // to 23777, giving 24801; for 8000 Hz it is 131072 + 1024 = 132096.
    const Case cases[] = {{48000, 1, 22869}, {44100, 2, 24801}, {22050, 1, 48578}, {8000, 2, 132096}};
    Testing::TemporaryDirectory directory;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        // The same 3-second tone goes into every channel, so the stereo cases should mix to that
        // tone.
        const Channels source(c.channels, Testing::tone(440, 3.0, c.rate));
        const auto path = Testing::writeAudioFile(directory.path(), "tone", AudioFileKind::wavFloat32, source, c.rate);
        const Loaded loaded = loadLikeTheTool(path);
        EXPECT_EQ(loaded.outputCapacity, c.outputCapacity);
        // libswresample flushes its filter delay at the end: exactly 3 s at 16 kHz, no rounding loss.
        EXPECT_EQ(loaded.samples.size(), 48000U);
        EXPECT_EQ(loaded.statuses.back(), OutputStatus::endOfStream);
        // In time with the source: the same tone sampled at 16 kHz (a stereo pair of equal
        // channels averages to that channel). The resampler's filter is that accurate away
        // from the edges.
        std::vector<float> expected = Testing::tone(440, 3.0, 16000, 0.5F);
        // A margin of 64 samples leaves out the start and end, where the filter's output departs
        // from the ideal tone.
        EXPECT_LT(largestDifference(loaded.samples, expected, 64), 0.01F);
    }
}

TEST(AudioConverter, SixteenKilohertzMonoPassesThroughUnchanged) {
    Testing::TemporaryDirectory directory;
    const Channels source = {Testing::noise(5.0, 16000, 0.9F)};
    const auto path = Testing::writeAudioFile(directory.path(), "noise", AudioFileKind::wavFloat32, source, 16000);
    const Loaded loaded = loadLikeTheTool(path);
    EXPECT_EQ(loaded.outputCapacity, 66560U);
    // Five seconds at 16 kHz is 80000 samples. Exact equality shows that equal rates and channel
    // counts pass samples through untouched.
    EXPECT_EQ(loaded.samples, source.front());
    // 80000 frames fill one 66560-frame block; the second ends the stream.
    EXPECT_EQ(loaded.statuses, (std::vector<OutputStatus>{OutputStatus::haveData, OutputStatus::endOfStream}));
}

TEST(AudioConverter, TheToolsLoopGivesNothingForAFileWithoutFrames) {
    Testing::TemporaryDirectory directory;
    // Channels{{}} is one channel with no samples, so the first read yields zero frames and the
    // first convert call already ends the stream.
    const auto path = Testing::writeAudioFile(directory.path(), "empty", AudioFileKind::wavInt16, Channels{{}}, 44100);
    const Loaded loaded = loadLikeTheTool(path);
    EXPECT_TRUE(loaded.samples.empty());
    EXPECT_EQ(loaded.statuses, std::vector<OutputStatus>{OutputStatus::endOfStream});
}

// A stereo pair mixes into mono as the average (L + R) / 2; mono spreads over a stereo pair
// as x / √2 in each channel (libswresample's matrix, capped so no mix gains level).
TEST(AudioConverter, ChannelCountsAreMixedByTheDefaultMatrix) {
    const std::vector<float> left = Testing::tone(300, 0.25, 16000, 0.4F);
    const std::vector<float> right = Testing::noise(0.25, 16000, 0.3F);
    const auto stereoToMono = AVAudioConverter::make(floatFormat(16000, 2), floatFormat(16000, 1));
    // A quarter second at 16 kHz is 4000 frames. The rate does not change, so output and input
    // lengths must match sample for sample.
    const Channels mono = convertAll(*stereoToMono, Testing::makePCMBuffer({left, right}, 16000), 1024);
    ASSERT_EQ(mono.front().size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(mono.front()[i], (left[i] + right[i]) / 2.0F, 1e-6F) << i;
    }
    const auto monoToStereo = AVAudioConverter::make(floatFormat(16000, 1), floatFormat(16000, 2));
    const Channels stereo = convertAll(*monoToStereo, Testing::makePCMBuffer({left}, 16000), 1024);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Each stereo channel carries left × 0.7071, and the two channels are bit-identical.
        ASSERT_NEAR(stereo[0][i], left[i] / std::numbers::sqrt2_v<float>, 1e-6F) << i;
        ASSERT_EQ(stereo[0][i], stereo[1][i]) << i;
    }
}

TEST(AudioConverter, RatesBeyondAnyAudioAreNotResampled) {
    // A damaged header's 1.9 GHz would make libswresample build a filter of gigabytes.
    EXPECT_EQ(AVAudioConverter::make(floatFormat(1'931'624'064, 2), floatFormat(16000, 1)), nullptr);
    // A 4 MHz output rate is refused just like an input rate.
    EXPECT_EQ(AVAudioConverter::make(floatFormat(16000, 1), floatFormat(4'000'000, 1)), nullptr);
    EXPECT_NE(AVAudioConverter::make(floatFormat(768000, 2), floatFormat(16000, 1)), nullptr);
    // 768 kHz and even 1 Hz are accepted, so only very high rates are turned away among these
    // cases.
    EXPECT_NE(AVAudioConverter::make(floatFormat(1, 1), floatFormat(16000, 1)), nullptr);
    EXPECT_NE(AVAudioConverter::make(floatFormat(4'000'000, 1), floatFormat(4'000'000, 1)), nullptr);  // no resampling
}

TEST(AudioConverter, AcceptsInterleavedIntegerAndSurroundInput) {
    struct Case {
        Common common;
        bool interleaved;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {Common::pcmFormatFloat32, false, 2}, {Common::pcmFormatFloat32, true, 2}, {Common::pcmFormatInt16, true, 2},
        {Common::pcmFormatInt16, true, 1},    {Common::pcmFormatInt32, true, 2},   {Common::pcmFormatFloat32, false, 6},
        {Common::pcmFormatInt16, true, 6},    {Common::pcmFormatFloat64, false, 2},
    };
    // The same signal in every channel, exactly representable in 16 bits: whatever the layout,
    // each output channel is then the plain mono conversion scaled by the mix's gain.
    const std::vector<float> signal = Testing::quantizedToInt16({Testing::tone(440, 0.5, 48000, 0.25F)}).front();
    const auto reference = AVAudioConverter::make(floatFormat(48000, 1), floatFormat(16000, 1));
    const std::vector<float> plain = convertAll(*reference, Testing::makePCMBuffer({signal}, 48000), 4096).front();
    // Half a second at 48 kHz converts to 8000 samples at 16 kHz.
    ASSERT_EQ(plain.size(), 8000U);
    // The largest sample of the plain conversion is where each output's gain is measured, so the
    // ratio there is not taken near zero.
    const std::size_t peak = static_cast<std::size_t>(std::max_element(plain.begin(), plain.end()) - plain.begin());
    for (const Case& c : cases) {
        const auto input = Testing::makePCMBuffer(Channels(c.channels, signal), 48000, c.common, c.interleaved);
        for (const std::uint32_t outputChannels : {1U, 2U}) {
            SCOPED_TRACE(input->format()->description() + " to " + std::to_string(outputChannels) + " ch");
            const auto converter = AVAudioConverter::make(input->format(), floatFormat(16000, outputChannels));
            ASSERT_NE(converter, nullptr);
            const Channels output = convertAll(*converter, input, 4096);
            ASSERT_EQ(output.size(), outputChannels);
            for (const std::vector<float>& channel : output) {
                ASSERT_EQ(channel.size(), plain.size());
                const float gain = channel[peak] / plain[peak];
                // Requiring a gain above 0.5 rejects a silent or badly attenuated channel. Mono to
                // stereo, for example, should give about 0.707.
                EXPECT_GT(gain, 0.5F);
                std::vector<float> scaled = plain;
                for (float& sample : scaled) {
                    sample *= gain;
                }
                // No margin is needed, because both signals come from the same resampler and
                // should differ only by the gain.
                EXPECT_LT(largestDifference(channel, scaled, 0), 1e-5F);
            }
        }
    }
}

TEST(AudioConverter, StatusesRunFromHaveDataToEndOfStreamAndStayThere) {
    const auto converter = AVAudioConverter::make(floatFormat(48000, 1), floatFormat(16000, 1));
    // 4800 frames at 48 kHz become 1600 at 16 kHz, which fills three 500-frame blocks and leaves
    // 100.
    const auto input = Testing::makePCMBuffer({Testing::tone(440, 0.1, 48000)}, 48000);  // 4800 frames
    int requests = 0;
    // The wrapper counts calls to the supplier and checks that it is never asked for zero packets.
    const AVAudioConverterInputBlock counted = [&, supply = once(input)](AVAudioPacketCount packets, InputStatus& status) mutable {
        ++requests;
        EXPECT_GE(packets, 1U);
        return supply(packets, status);
    };
    const auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 500);
    std::vector<OutputStatus> statuses;
    std::vector<AVAudioFrameCount> lengths;
    for (int call = 0; call < 6; ++call) {
        std::shared_ptr<const Error> error;
        statuses.push_back(converter->convert(*output, error, counted));
        // The same output buffer is reused, and its frame length is read after each call: 0 once
        // the stream has ended.
        lengths.push_back(output->frameLength());
        EXPECT_EQ(error, nullptr);
    }
    using enum OutputStatus;
    EXPECT_EQ(statuses, (std::vector<OutputStatus>{haveData, haveData, haveData, endOfStream, endOfStream, endOfStream}));
    EXPECT_EQ(lengths, (std::vector<AVAudioFrameCount>{500, 500, 500, 100, 0, 0}));
    EXPECT_EQ(requests, 2);  // the buffer, then the end; never again after the end

    // After a reset the converter takes a new stream.
    converter->reset();
    const Channels again = convertAll(*converter, input, 4096);
    // After reset(), convertAll's fresh once() supplier gives all 1600 frames again, so the
    // earlier end of stream no longer applies.
    EXPECT_EQ(again.front().size(), 1600U);
}

TEST(AudioConverter, NoDataNowReturnsWhatThereIsAndLosesNothing) {
    const std::vector<float> signal = Testing::noise(0.5, 44100);
    const auto reference = AVAudioConverter::make(floatFormat(44100, 1), floatFormat(16000, 1));
    const std::vector<float> expected = convertAll(*reference, Testing::makePCMBuffer({signal}, 44100), 4096).front();

    // The same signal in three pieces with a dry spell after each.
    const auto converter = AVAudioConverter::make(floatFormat(44100, 1), floatFormat(16000, 1));
    std::vector<float> gathered;
    std::vector<OutputStatus> statuses;
    // 0.5 s at 44100 Hz is 22050 samples. The pieces are 7351 samples starting at 0, 7351 and
    // 14702, and the last holds 7348.
    const std::size_t piece = signal.size() / 3 + 1;
    for (std::size_t start = 0; start < signal.size(); start += piece) {
        const std::vector<float> part(signal.begin() + static_cast<std::ptrdiff_t>(start),
                                      signal.begin() + static_cast<std::ptrdiff_t>(std::min(start + piece, signal.size())));
        const bool last = start + piece >= signal.size();
        // The first two pieces are followed by noDataNow, and only the last ends the stream.
        const auto supply = once(Testing::makePCMBuffer({part}, 44100), last ? InputStatus::endOfStream : InputStatus::noDataNow);
        // Each piece is drained until the status leaves haveData: inputRanDry for the first two
        // pieces, endOfStream for the third.
        for (OutputStatus status = OutputStatus::haveData; status == OutputStatus::haveData;) {
            const auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 3000);
            std::shared_ptr<const Error> error;
            status = converter->convert(*output, error, supply);
            statuses.push_back(status);
            const float* samples = output->floatChannelData()[0];
            gathered.insert(gathered.end(), samples, samples + output->frameLength());
        }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), OutputStatus::inputRanDry), 2);
    EXPECT_EQ(statuses.back(), OutputStatus::endOfStream);
    // Exact equality with the one-piece conversion shows that pausing for input neither drops nor
    // repeats samples and changes no values.
    EXPECT_EQ(gathered, expected);
}

// A supplier may read only as many frames as it is asked for; it must never be asked for none.
TEST(AudioConverter, ASupplierThatReadsWhatIsAskedLosesNothing) {
    Testing::TemporaryDirectory directory;
    const Channels source = {Testing::noise(2.0, 44100)};
    const auto path = Testing::writeAudioFile(directory.path(), "noise", AudioFileKind::wavFloat32, source, 44100);
    AVAudioFile file(path);
    const auto input = AVAudioPCMBuffer::make(file.processingFormat(), 16384);
    const auto converter = AVAudioConverter::make(file.processingFormat(), floatFormat(16000, 1));
    const auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 5944);
    bool ended = false;
    const AVAudioConverterInputBlock supply = [&](AVAudioPacketCount packets, InputStatus& status) -> std::shared_ptr<AVAudioPCMBuffer> {
        const AVAudioFramePosition remaining = file.length() - file.framePosition();
        // The supplier reads the smaller of what is asked and what is left; at the end of the file
        // this is 0, which ends the stream.
        const auto frames = static_cast<AVAudioFrameCount>(std::min<AVAudioFramePosition>(packets, remaining));
        if (ended || frames == 0) {
            // ended stays set, so later requests also get endOfStream.
            ended = true;
            status = InputStatus::endOfStream;
            return nullptr;
        }
        file.read(*input, frames);
        status = InputStatus::haveData;
        return input;
    };
    std::size_t total = 0;
    // Only endOfStream ends this loop, so a stray inputRanDry would just call convert again.
    for (OutputStatus status = OutputStatus::haveData; status != OutputStatus::endOfStream;) {
        std::shared_ptr<const Error> error;
        status = converter->convert(*output, error, supply);
        ASSERT_NE(status, OutputStatus::error);
        total += output->frameLength();
    }
    // Two seconds at 44100 Hz is 88200 frames, all of them read.
    EXPECT_EQ(file.framePosition(), 88200);
    // Two seconds at 16 kHz is 32000 frames, so nothing was lost between the small reads.
    EXPECT_EQ(total, 32000U);
}

TEST(AudioConverter, MisfitBuffersAreErrors) {
    // The converter expects 48 kHz stereo input and gives 16 kHz mono output; each case breaks
    // exactly one of these.
    const auto converter = AVAudioConverter::make(floatFormat(48000, 2), floatFormat(16000, 1));
    const auto rightInput = Testing::makePCMBuffer(Channels(2, Testing::tone(440, 0.1, 48000)), 48000);
    const auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 100);
    struct Case {
        const char* name;
        std::shared_ptr<AVAudioPCMBuffer> output;
        AVAudioConverterInputBlock input;
        AVAudioConverterError::Kind kind;
    };
    const Case cases[] = {
        {"output in another format", AVAudioPCMBuffer::make(floatFormat(16000, 2), 100), once(rightInput),
         AVAudioConverterError::Kind::formatMismatch},
        {"input in another format", output, once(Testing::makePCMBuffer({Testing::tone(440, 0.1, 48000)}, 48000)),
         AVAudioConverterError::Kind::formatMismatch},
        {"data without a buffer", output, once(nullptr), AVAudioConverterError::Kind::missingInputBuffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const Error> error;
        EXPECT_EQ(converter->convert(*c.output, error, c.input), OutputStatus::error);
        const auto* converterError = dynamic_cast<const AVAudioConverterError*>(error.get());
        ASSERT_NE(converterError, nullptr);
        EXPECT_EQ(converterError->kind(), c.kind);
        // Every converter error description starts with this prefix, whatever its kind.
        EXPECT_THAT(converterError->description(), ::testing::StartsWith("audio conversion failed: "));
        // A reset after each case makes the next case start a new stream.
        converter->reset();
    }
}

TEST(AudioConverter, ImpossibleConversionsGiveNoConverter) {
    AudioStreamBasicDescription pcm24 = AVAudioFormat::make(Common::pcmFormatInt16, 16000, 1, true)->streamDescription();
    // The interleaved Int16 description is rewritten to packed 24-bit mono at 3 bytes per frame,
    // which the converter refuses.
    pcm24.mBitsPerChannel = 24;
    pcm24.mBytesPerFrame = pcm24.mBytesPerPacket = 3;
    AudioStreamBasicDescription aac;
    aac.mSampleRate = 44100;
    // A compressed AAC description is refused as converter input.
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mChannelsPerFrame = 2;
    const auto mono = floatFormat(16000, 1);
    EXPECT_EQ(AVAudioConverter::make(nullptr, mono), nullptr);
    EXPECT_EQ(AVAudioConverter::make(AVAudioFormat::make(pcm24), mono), nullptr);
    EXPECT_EQ(AVAudioConverter::make(AVAudioFormat::make(aac), mono), nullptr);
    // A fractional input rate is refused when it has to be resampled to 16 kHz.
    EXPECT_EQ(AVAudioConverter::make(floatFormat(22050.5, 1), mono), nullptr);
    // Equal rates need no resampling, whole or not.
    EXPECT_NE(AVAudioConverter::make(floatFormat(22050.5, 2), floatFormat(22050.5, 1)), nullptr);
    const auto converter = AVAudioConverter::make(floatFormat(44100, 2), mono);
    EXPECT_EQ(converter->inputFormat()->sampleRate(), 44100);
    // EXPECT_EQ on shared pointers compares identity, so the converter keeps the very format
    // object it was given.
    EXPECT_EQ(converter->outputFormat(), mono);
}

}  // namespace
}  // namespace Tervane
