/*
 * Tests for the offline segmentation step, which cuts a recording into overlapping 10 s windows,
 * runs them through a model in batches and decodes the per-frame powerset scores into
 * log-probabilities and per-speaker weights. A suite fixture loads three fixture models once into
 * a shared temporary directory: seven classes, eight classes and a rank-two output. The `segment`
 * helper runs the processor with the default configuration. Further tests drive the processor
 * through `RecordingModel`, to see batch shapes and inject failures, and through
 * `FixedAnswerModel`, to feed hand-built outputs into the decoder.
 */
#include "Support/DiarizerFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Audio/AudioSampleSources.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineSegmentationProcessor.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <regex>
#include <stop_token>

namespace {

using namespace Tervane;
using namespace Tervane::Testing;

/// A model that answers every prediction with fixed features.
class FixedAnswerModel final : public MLModel {
public:
    // Keeps one feature map and hands back a copy of it on every prediction, whatever the input,
    // so tests can feed the decoder exact scores or a malformed output.
    explicit FixedAnswerModel(std::map<std::string, MLFeatureValue> answer) : answer_(std::move(answer)) {}
    const MLModelDescription& modelDescription() const override { return description_; }
    const MLModelConfiguration& configuration() const override { return configuration_; }
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider&, const MLPredictionOptions&) const override {
        return std::make_shared<MLDictionaryFeatureProvider>(answer_);
    }

private:
    std::map<std::string, MLFeatureValue> answer_;
    // Default-constructed; nothing in these tests reads the description or the configuration.
    MLModelDescription description_;
    MLModelConfiguration configuration_;
};

// The models are loaded once per suite, because writing and compiling fixture models costs far
// more than running one segmentation.
class OfflineSegmentationProcessorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = std::make_unique<TemporaryDirectory>("tervane-segmentation");
        sevenClasses = loadFixtureModel(directory->path(), "Segmentation.mlmodelc", segmentationFixture());
        eightClasses = loadFixtureModel(directory->path(), "Segmentation8.mlmodelc", segmentationFixture({.classes = 8}));
        rankTwo = loadFixtureModel(directory->path(), "Segmentation2.mlmodelc", segmentationFixture({.rankTwoOutput = true}));
    }
    // Releases the three models before the directory that holds their files.
    static void TearDownTestSuite() {
        sevenClasses.reset();
        eightClasses.reset();
        rankTwo.reset();
        directory.reset();
    }

    // The handler defaults to empty, so most tests segment without seeing chunks as they are
    // produced.
    static SegmentationOutput segment(const std::vector<float>& samples, const MLModel& model,
                                      const SegmentationChunkHandler& handler = {}) {
        return OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), model,
                                                      OfflineDiarizerConfig::defaultConfig(), handler);
    }

    inline static std::unique_ptr<TemporaryDirectory> directory;
    inline static std::shared_ptr<MLModel> sevenClasses;
    inline static std::shared_ptr<MLModel> eightClasses;
    inline static std::shared_ptr<MLModel> rankTwo;
};

// A window starts at every 2 s step strictly below the end of the audio. 32000 samples end at
// exactly 2.0 s, so only offset 0 qualifies, while 32001 samples end just past it and add a window
// at 2 s. 400000 samples are 25 s and give the 13 offsets 0 to 24.
TEST_F(OfflineSegmentationProcessorTest, WindowsStartEveryStepBelowTheEndAndTheLastIsPadded) {
    struct Case {
        std::size_t samples;
        std::vector<double> offsets;
    };
    const std::vector<Case> cases = {
        {16000, {0}},
        {32000, {0}},
        {32001, {0, 2}},
        {400000, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const double seconds = static_cast<double>(c.samples) / 16000;
        // Speaker 0 talks throughout, so activity shows exactly where real audio lies.
        std::vector<float> samples = scriptedRecording({{0, 0, seconds + 1}}, seconds + 1);
        // Cutting the scripted audio to an exact sample count makes the end fall between steps, as
        // the cases need.
        samples.resize(c.samples);
        const SegmentationOutput output = segment(samples, *sevenClasses);
        EXPECT_EQ(output.chunkOffsets, c.offsets);
        ASSERT_EQ(output.numChunks, static_cast<std::int64_t>(c.offsets.size()));
        // Every window is 10 s and yields 589 frames of three speaker weights, whatever the
        // recording length.
        EXPECT_EQ(output.numFrames, 589);
        EXPECT_EQ(output.numSpeakers, 3);
        EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);

        // The last window holds audio up to the end and zeros after it.
        const auto& last = output.speakerWeights.back();
        // For 400000 samples the last window starts at 24 s and holds 1 s of audio. Frames advance
        // 271 samples (about 16.9 ms), so frames 0 to 58 end before 1 s and must be active, frame
        // 59 straddles the end and is skipped, and frames from 60 on lie in the zero padding.
        const double audioInLast = seconds - c.offsets.back();
        for (std::size_t f = 0; f < last.size(); ++f) {
            const double start = static_cast<double>(f) * 271 / 16000;
            const double end = start + 271.0 / 16000;
            if (end < audioInLast) {
                EXPECT_GT(last[f][0], 0.99F) << "frame " << f;
            } else if (start > audioInLast) {
                EXPECT_LT(last[f][0], 0.01F) << "frame " << f;
            }
        }
    }
}

// The turns are 4 s long and start every 5 s, cycling through speakers 0, 1 and 2, with 1 s of
// silence between them. Each window's frames are checked against what is really said at that
// absolute time, so a window holding the wrong stretch fails.
TEST_F(OfflineSegmentationProcessorTest, EveryWindowSeesItsOwnStretchOfTheRecording) {
    // 70 s: 35 windows in batches of 32 and 3, most of them filled by shifting the previous one.
    std::vector<SpeakerTurn> turns;
    for (int i = 0; i < 14; ++i) {
        turns.push_back({i % 3, 5.0 * i, 5.0 * i + 4.0});
    }
    const std::vector<float> samples = scriptedRecording(turns, 70);
    const SegmentationOutput output = segment(samples, *sevenClasses);
    ASSERT_EQ(output.numChunks, 35);

    // Returns the speaker when t lies at least 50 ms inside a turn, -2 when it lies within 50 ms
    // of a turn's edge, and -1 in silence.
    const auto speakerAt = [&turns](double t) {
        for (const SpeakerTurn& turn : turns) {
            if (t >= turn.start + 0.05 && t < turn.end - 0.05) {
                return turn.speaker;
            }
            if (t >= turn.start - 0.05 && t < turn.end + 0.05) {
                return -2;  // too close to an edge to say
            }
        }
        return -1;
    };
    int checked = 0;
    for (std::size_t c = 0; c < 35; ++c) {
        for (std::size_t f = 0; f < 589; ++f) {
            // Uses the centre of the frame, at offset plus (f + 0.5) × 271 samples, converted to
            // seconds.
            const double t = output.chunkOffsets[c] + (static_cast<double>(f) + 0.5) * 271 / 16000;
            // Times past 70 s fall in the zero padding of the last windows, where no speaker may
            // show.
            const int speaker = t < 70 ? speakerAt(t) : -1;
            if (speaker == -2) {
                continue;
            }
            for (int s = 0; s < 3; ++s) {
                const float weight = output.speakerWeights[c][f][static_cast<std::size_t>(s)];
                if (s == speaker) {
                    EXPECT_GT(weight, 0.99F) << "chunk " << c << " frame " << f;
                } else {
                    EXPECT_LT(weight, 0.01F) << "chunk " << c << " frame " << f;
                }
            }
            ++checked;
        }
    }
    // The edge skips must not hollow out the test: at least 30 of the 35 windows' worth of frames
    // (17670 of 20615) must have been compared.
    EXPECT_GT(checked, 30 * 589);
}

// Class 0 is silence, classes 1–3 are the single speakers, 4–6 are the pairs {0,1}, {0,2} and
// {1,2}, and 7 is all three. A speaker's weight is the probability of every class that contains
// it, capped at 1.
TEST_F(OfflineSegmentationProcessorTest, DecodesPowersetScoresIntoLogProbabilitiesAndSpeakerWeights) {
    // Speakers 0 and 1 together, then all three (which a seven-class model cannot say).
    const std::vector<float> samples = scriptedRecording({{0, 0, 10}, {1, 0, 10}, {2, 5, 10}}, 10);
    for (const auto& [model, classes] : {std::pair{sevenClasses, 7}, std::pair{eightClasses, 8}}) {
        SCOPED_TRACE(classes);
        const SegmentationOutput output = segment(samples, *model);
        ASSERT_EQ(output.numChunks, 5);
        const auto& logProbs = output.logProbs[0];
        const auto& weights = output.speakerWeights[0];
        for (std::size_t f = 0; f < 589; ++f) {
            ASSERT_EQ(logProbs[f].size(), static_cast<std::size_t>(classes));
            // The vector has eight entries, so for the seven-class model p[7] stays 0 and the same
            // formulas serve both models.
            std::vector<float> p(8, 0.0F);
            for (std::size_t k = 0; k < logProbs[f].size(); ++k) {
                p[k] = std::exp(logProbs[f][k]);
            }
            // Exponentiated log-probabilities of each frame must sum to 1, which makes them a
            // normalised softmax in log space.
            EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0F), 1.0F, 1e-4F);
            EXPECT_NEAR(weights[f][0], std::min(1.0F, p[1] + p[4] + p[5] + p[7]), 1e-5F);
            EXPECT_NEAR(weights[f][1], std::min(1.0F, p[2] + p[4] + p[6] + p[7]), 1e-5F);
            EXPECT_NEAR(weights[f][2], std::min(1.0F, p[3] + p[5] + p[6] + p[7]), 1e-5F);
        }
        // Frame 100 lies at 100 × 10 / 589 ≈ 1.70 s and frame 450 at about 7.64 s, inside the 5–10
        // s stretch where speaker 2 joins.
        const std::size_t pair = 100;     // 1.7 s: speakers 0 and 1
        const std::size_t triple = 450;   // 7.6 s: all three
        EXPECT_GT(weights[pair][0], 0.99F);
        EXPECT_GT(weights[pair][1], 0.99F);
        EXPECT_LT(weights[pair][2], 0.01F);
        if (classes == 8) {
            EXPECT_GT(weights[triple][2], 0.99F);
            EXPECT_GT(weights[triple][0], 0.99F);
        } else {
            // Without a triple class the model spreads over the three pairs.
            EXPECT_NEAR(weights[triple][0] + weights[triple][1] + weights[triple][2], 2.0F, 1e-3F);
        }
    }
}

// The rank-two model returns a single frame table for the whole batch, so only the first window at
// offset 0 is kept.
TEST_F(OfflineSegmentationProcessorTest, RankTwoOutputGivesOneChunkPerBatch) {
    // 9 s: five windows (0, 2, 4, 6, 8 s) in one batch, but the model answers for one.
    const std::vector<float> samples = scriptedRecording({{1, 0, 9}}, 9);
    const SegmentationOutput output = segment(samples, *rankTwo);
    EXPECT_EQ(output.numChunks, 1);
    EXPECT_EQ(output.chunkOffsets, std::vector<double>{0});
    ASSERT_EQ(output.speakerWeights.size(), 1U);
    EXPECT_GT(output.speakerWeights[0][10][1], 0.99F);
}

// The 25 s recording gives 13 windows at 2 s steps. Returning stop after chunk 3 ends the handler
// calls but not the segmentation: the output still holds all 13 windows.
TEST_F(OfflineSegmentationProcessorTest, HandlerSeesChunksInOrderUntilItStops) {
    const std::vector<float> samples = scriptedRecording({{0, 0, 25}}, 25);
    std::vector<std::int64_t> handed;
    const SegmentationOutput output = segment(samples, *sevenClasses, [&](const SegmentationChunk& chunk) {
        handed.push_back(chunk.chunkIndex);
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
        EXPECT_EQ(chunk.speakerWeights.size(), 589U);
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(handed, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(output.numChunks, 13);
    EXPECT_EQ(output.speakerWeights.size(), 13U);
}

// Each frame row must begin exactly where the previous one ends, so the rows of a window share one
// contiguous buffer in both tables.
TEST_F(OfflineSegmentationProcessorTest, EachWindowKeepsItsFrameRowsInOneBlock) {
    // Rows of three or seven floats, one heap block each, cost several times their values.
    const SegmentationOutput output = segment(scriptedRecording({{0, 0, 5}}, 5), *sevenClasses);
    ASSERT_EQ(output.numChunks, 3);
    for (std::size_t c = 0; c < output.speakerWeights.size(); ++c) {
        for (const auto* table : {&output.speakerWeights[c], &output.logProbs[c]}) {
            ASSERT_EQ(table->size(), 589U);
            for (std::size_t f = 1; f < table->size(); ++f) {
                ASSERT_EQ((*table)[f].data(), (*table)[f - 1].data() + (*table)[f - 1].size()) << c << " " << f;
            }
        }
    }
}

// A 70 s recording gives 35 windows of 160000 samples. After a single-window warm-up call they go
// to the model as one batch of 32 and then one of the remaining 3.
TEST_F(OfflineSegmentationProcessorTest, BatchesOfUpToThirtyTwoWindowsAfterOneWarmUp) {
    const auto recording = std::make_shared<RecordingModel>(sevenClasses);
    const std::vector<float> samples = scriptedRecording({{2, 10, 20}}, 70);
    const SegmentationOutput output = segment(samples, *recording);
    EXPECT_EQ(output.numChunks, 35);
    const auto calls = recording->calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0].at("audio"), (MLShape{1, 1, 160000}));
    EXPECT_EQ(calls[1].at("audio"), (MLShape{32, 1, 160000}));
    EXPECT_EQ(calls[2].at("audio"), (MLShape{3, 1, 160000}));
}

// Only the first model call fails, which is the warm-up. The segmentation still succeeds and its
// weights equal those from the plain model.
TEST_F(OfflineSegmentationProcessorTest, FailedWarmUpChangesNothing) {
    const auto recording = std::make_shared<RecordingModel>(sevenClasses);
    bool first = true;
    // std::exchange returns true once and then leaves first false, so exactly one call fails.
    recording->setFailWhen([&first](const RecordingModel::Inputs&) { return std::exchange(first, false); });
    const std::vector<float> samples = scriptedRecording({{0, 1, 4}}, 12);
    EXPECT_EQ(segment(samples, *recording).speakerWeights, segment(samples, *sevenClasses).speakerWeights);
}

// An empty source is refused as noSpeechDetected before the model is called at all.
TEST_F(OfflineSegmentationProcessorTest, Failures) {
    const auto recording = std::make_shared<RecordingModel>(sevenClasses);
    try {
        (void)segment({}, *recording);
        ADD_FAILURE() << "an empty source was segmented";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_TRUE(recording->calls().empty());

    // One second of silence makes exactly one window, so each failure below comes from a single
    // batch.
    const std::vector<float> second(16000, 0.0F);
    const auto expectFailure = [&](const MLModel& model, const std::string& description) {
        try {
            (void)segment(second, model);
            ADD_FAILURE() << "expected " << description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), description);
        }
    };
    // With no features returned, the error lists the available output names, here none. A
    // four-dimensional output is refused with its shape.
    expectFailure(FixedAnswerModel({}), "Processing failed: Segmentation model missing expected multiarray output. Available: []");
    expectFailure(FixedAnswerModel({{"scores", MLFeatureValue(fixtureArray({1, 1, 589, 7}))}}),
                  "Processing failed: Unexpected segmentation output shape [1, 1, 589, 7]");

    // A failing model call is passed up unchanged.
    recording->setFailWhen([](const RecordingModel::Inputs&) { return true; });
    EXPECT_THROW((void)segment(second, *recording), std::runtime_error);
}

// `a_first` sorts before `log_probs` in the map, yet `log_probs` is chosen, so outputs are looked
// up by preferred name and not by map order. Shape {1, 2, 7} is one window of 2 frames, so each
// frame spans 10 / 2 = 5 s.
TEST_F(OfflineSegmentationProcessorTest, OtherOutputNamesAreFoundInOrderOfPreference) {
    const auto scores = fixtureArray({1, 2, 7}, {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0});
    const auto other = fixtureArray({1, 2, 7}, std::vector<double>(14, 9.0));
    const std::vector<float> second(16000, 0.0F);
    const SegmentationOutput output =
        segment(second, FixedAnswerModel({{"a_first", MLFeatureValue(other)}, {"log_probs", MLFeatureValue(scores)}}));
    ASSERT_EQ(output.logProbs.size(), 1U);
    EXPECT_EQ(output.numFrames, 2);
    EXPECT_DOUBLE_EQ(output.frameDuration, 5.0);
    // Frame 0 is all zeros, so all seven classes get log(1/7).
    EXPECT_NEAR(output.logProbs[0][0][0], -std::log(7.0F), 1e-6F);
    // Frame 1 holds {1, 2, 3, 0, 0, 0, 0}. Its log-sum-exp is log(e + e² + e³ + 4), with the four
    // zeros contributing e⁰ = 1 each, and class 2 holds the value 3.
    const float total = std::log(std::exp(1.0F) + std::exp(2.0F) + std::exp(3.0F) + 4.0F);
    EXPECT_NEAR(output.logProbs[0][1][2], 3.0F - total, 1e-5F);
}

// Three speakers need the seven classes of their powerset, so any smaller class count is refused
// with the count named in the error.
TEST_F(OfflineSegmentationProcessorTest, FewerClassesThanThePowersetAreRefused) {
    const std::vector<float> second(16000, 0.0F);
    for (const std::int64_t classes : {1, 3, 6}) {
        const auto scores = fixtureArray({1, 2, classes});
        try {
            (void)segment(second, FixedAnswerModel({{"log_probs", MLFeatureValue(scores)}}));
            ADD_FAILURE() << classes << " classes were read as a powerset";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), "Processing failed: Segmentation model returned " + std::to_string(classes) +
                                               " classes; the powerset over 3 speakers needs 7");
        }
    }
}

// 70 s of silence needs a warm-up call and two batches. The handler requests a stop on its first
// chunk, so the processor throws CancellationError before it sends the second batch.
TEST_F(OfflineSegmentationProcessorTest, CancellationStopsBeforeTheNextBatch) {
    const auto recording = std::make_shared<RecordingModel>(sevenClasses);
    std::stop_source stop;
    const std::vector<float> samples(70 * 16000, 0.0F);
    EXPECT_THROW((void)OfflineSegmentationProcessor().process(
                     ArrayAudioSampleSource(samples), *recording, OfflineDiarizerConfig::defaultConfig(),
                     [&stop](const SegmentationChunk&) {
                         stop.request_stop();
                         return SegmentationChunkContinuation::proceed;
                     },
                     stop.get_token()),
                 CancellationError);
    EXPECT_EQ(recording->calls().size(), 2U);  // the warm-up and the first batch
}

// The 25 s recording yields 13 windows. The line must match exactly: totals in milliseconds with
// two decimals, per-window figures with four, and one trailing newline.
TEST_F(OfflineSegmentationProcessorTest, WritesOneProfilingLineToStandardError) {
    const std::vector<float> samples = scriptedRecording({{0, 0, 25}}, 25);
    ::testing::internal::CaptureStderr();
    (void)segment(samples, *sevenClasses);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\[Profiling\] Segmentation timings: windows=13 )"
                                                     R"(prepareTotal=\d+\.\d{2}ms \(perWindow=\d+\.\d{4}ms\) )"
                                                     R"(predictionTotal=\d+\.\d{2}ms \(perWindow=\d+\.\d{4}ms\)\n)")))
        << written;
}

}  // namespace
