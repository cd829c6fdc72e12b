// The shipped Silero VAD bundle on synthesised speech: utterances separated by silence and by
// noise, the speech segments checked against where the utterances really are.

#include <Tervane/Audio/AudioConverter.hpp>
#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/VAD/VadManager.hpp>

#include "Support/AudioFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace Tervane {
namespace {

// A half-open sample range [start, end), matching the `>=` and `<` tests below.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

/// The utterance without the quiet espeak-ng puts around it: from the first to the last sample
/// above 1 % of its peak.
std::vector<float> trimmed(const std::vector<float>& samples) {
    float peak = 0;
    for (const float value : samples) peak = std::max(peak, std::abs(value));
    // The threshold is 1 % of the peak, so quiet lead-in and tail samples are dropped.
    const auto loud = [&](float value) { return std::abs(value) > 0.01F * peak; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    // base() of the reverse match points one past the last loud sample, so the returned range
    // includes that sample.
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return {first, last};
}

TEST(ShippedVad, FindsTheUtterancesBetweenSilenceAndNoise) {
    if (!Testing::canSpeak()) GTEST_SKIP() << "espeak-ng is not installed";
    // The test needs the bundle that ships with the library; it does not fall back to another
    // model.
    const auto shipped = VadManager::shippedModelBundle();
    ASSERT_TRUE(shipped) << "no shipped VAD bundle";
    const Testing::TemporaryDirectory work("tervane-shipped-vad");

    const std::vector<std::string> sentences = {
        "The quick brown fox jumps over the lazy dog.",
        "Please call me back when you have a moment.",
        "We will meet at the station at half past nine.",
        "It was raining all day, so we stayed inside.",
    };
    // Gaps before each utterance: silence, then noise of rising level.
    const std::vector<std::pair<double, float>> gaps = {{1.5, 0.0F}, {1.6, 0.003F}, {1.4, 0.01F}, {1.8, 0.02F}};
    std::vector<float> audio;
    std::vector<Span> truth;
    AudioConverter converter;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // Gap i uses the seconds and noise level of `gaps[i]`. Level 0 means pure silence.
        const auto [seconds, level] = gaps[i];
        // Noise seeds 1–4 differ per gap, so no two gaps repeat.
        const std::vector<float> gap = level > 0 ? Testing::noise(seconds, 16000, level, static_cast<std::uint32_t>(i + 1))
                                                 : Testing::silence(seconds, 16000);
        audio.insert(audio.end(), gap.begin(), gap.end());
        const auto wav = work / ("utterance" + std::to_string(i) + ".wav");
        Testing::writeSpeechWav(wav, sentences[i]);
        const std::vector<float> speech = trimmed(converter.resampleAudioFile(wav));
        // The truth span starts where the speech samples begin, after the gap.
        const auto start = static_cast<std::int64_t>(audio.size());
        // The noise goes on under the speech.
        const std::vector<float> floor = Testing::noise(static_cast<double>(speech.size()) / 16000 + 0.01, 16000,
                                                        level > 0 ? level : 1e-6F, static_cast<std::uint32_t>(i + 11));
        // Speech is halved before the noise is added.
        for (std::size_t k = 0; k < speech.size(); ++k) audio.push_back(0.5F * speech[k] + floor[k]);
        truth.push_back({start, static_cast<std::int64_t>(audio.size())});
    }
    // A trailing silence keeps the last utterance away from the end of the signal.
    const std::vector<float> tail = Testing::silence(1.5, 16000);
    audio.insert(audio.end(), tail.begin(), tail.end());

    // The shipped bundle is loaded explicitly with the default configuration.
    VadManager manager(VadConfig::defaultConfig(), MLModel::load(*shipped));
    const std::vector<VadSegment> segments = manager.segmentSpeech(audio);

    // Frame accuracy on a 10 ms grid: speech according to the segments against the truth.
    const auto inside = [](std::int64_t sample, auto&& spans) {
        return std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
            return sample >= span.start && sample < span.end;
        });
    };
    std::vector<Span> found;
    // Segment times are turned into sample indices at 16 kHz so they can be compared with the
    // truth spans.
    for (const VadSegment& segment : segments) found.push_back({segment.startSample(16000), segment.endSample(16000)});
    std::int64_t agree = 0;
    std::int64_t frames = 0;
    // Tests the centre of each 160-sample (10 ms) frame: samples 80, 240, 400 and so on.
    for (std::int64_t sample = 80; sample < static_cast<std::int64_t>(audio.size()); sample += 160, ++frames) {
        agree += inside(sample, truth) == inside(sample, found) ? 1 : 0;
    }
    const double accuracy = static_cast<double>(agree) / static_cast<double>(frames);
    RecordProperty("frameAccuracy", std::to_string(accuracy));
    std::cout << "shipped VAD frame accuracy " << accuracy << " over " << frames << " frames, " << segments.size()
              << " segments for " << truth.size() << " utterances\n";
    for (const VadSegment& segment : segments) {
        std::cout << "  segment " << segment.startTime << " - " << segment.endTime << " s\n";
    }

    // One segment per utterance: no merged or split utterances.
    EXPECT_EQ(segments.size(), truth.size());
    for (const Span& span : truth) {
        // Half-open overlap: the two ranges intersect when each starts before the other ends.
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Span& segment) {
            return segment.start < span.end && span.start < segment.end;
        })) << "utterance at " << static_cast<double>(span.start) / 16000 << " s missed";
    }
    EXPECT_GE(accuracy, 0.88);
}

}  // namespace
}  // namespace Tervane
