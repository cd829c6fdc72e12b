/*
 * Exercises TdtDecoderV3::decodeWithTimings against scripted encoder outputs and fixture
 * prediction and joint networks, and checks the static populatePreparedDecoderProjection. Each
 * test builds an encoder output that names, per frame, the token, duration bin and confidence the
 * joint fixture should decide. It then runs one or more windows through a shared TdtDecoderState
 * and checks the emitted tokens, frame timestamps, scores and the state carried to the next
 * window. The prediction network is wrapped so tests can count its runs and read, from its hidden
 * state, how many tokens it consumed. Failure tests compare the exact processingFailed messages.
 */
#include <Tervane/ASR/TdtDecoderV3.hpp>

#include "Support/AsrFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace Tervane;
using Testing::EncoderFrame;
using Testing::scriptedEncoderOutput;

// Token id the scripted outputs use for blank; a blank is decided without being emitted, and the
// carry-over test counts that it adds no prediction run.
constexpr int blank = 8192;

/// The scripted prediction and joint networks, loaded once for the whole suite.
class TdtDecoderTest : public ::testing::Test {
protected:
    // The directory lives for the whole suite, so it is held by raw pointer and deleted in
    // TearDownTestSuite only after both models loaded from it have been released.
    static void SetUpTestSuite() {
        directory_ = new Testing::TemporaryDirectory("tervane-tdt");
        // The decoder network is wrapped in ObservedModel so tests can read predictionCount before
        // and after a decode.
        decoder_ = std::make_shared<Testing::ObservedModel>(
            Testing::loadFixtureModel(directory_->path(), "Decoder.mlmodelc", Testing::asrDecoderFixture()));
        joint_ = Testing::loadFixtureModel(directory_->path(), "JointDecision.mlmodelc", Testing::asrJointFixture());
    }
    static void TearDownTestSuite() {
        decoder_.reset();
        joint_.reset();
        delete directory_;
    }

    // Arguments of one decodeWithTimings call. The defaults describe a 20-frame window whose
    // encoder and audio lengths agree, with no context adjustment, not the last chunk and no
    // global offset; each test overrides only what it checks.
    struct Call {
        std::shared_ptr<MLMultiArray> encoderOutput;
        int encoderSequenceLength = 20;
        int actualAudioFrames = 20;
        int contextFrameAdjustment = 0;
        bool isLastChunk = false;
        int globalFrameOffset = 0;
    };

    // A fresh decoder per call at 16000 Hz with the given TDT settings, so all continuity between
    // windows comes from the state passed by reference.
    TdtHypothesis decode(const Call& call, TdtDecoderState& state, const TdtConfig& tdt = {}) {
        TdtDecoderV3 decoder(ASRConfig{16000, tdt});
        return decoder.decodeWithTimings(call.encoderOutput, call.encoderSequenceLength, call.actualAudioFrames,
                                         *decoder_, *joint_, state, call.contextFrameAdjustment, call.isLastChunk,
                                         call.globalFrameOffset);
    }

    /// The `processingFailed` message a call fails with, or "" when it succeeds.
    std::string failure(const Call& call, const TdtConfig& tdt = {}) {
        // Each failure check starts from a fresh state. Only ASRError is caught and its kind must
        // be processingFailed; any other exception escapes and fails the test.
        TdtDecoderState state;
        try {
            (void)decode(call, state, tdt);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            return error.message();
        }
        return "";
    }

    static inline Testing::TemporaryDirectory* directory_ = nullptr;
    static inline std::shared_ptr<Testing::ObservedModel> decoder_;
    static inline std::shared_ptr<MLModel> joint_;
};

/// Distinct tokens 100 + f at every frame f from `first` on, each lasting one frame.
std::vector<EncoderFrame> tokenAtEveryFrame(int frames, int first = 0) {
    std::vector<EncoderFrame> scripted;
    for (int frame = first; frame < frames; ++frame) {
        scripted.push_back({frame, 100.0 + frame, 1, 1});
    }
    return scripted;
}

TEST_F(TdtDecoderTest, StartPositionFollowsTheCarriedTimeJump) {
    struct Case {
        std::optional<int> timeJump;
        int adjustment;
        int firstFrame;
    };
    // Each case pairs a carried timeJump and a context adjustment with the first frame decoded.
    // With no carried jump the adjustment alone is the start (0, then 4); a jump of 2 plus 3 gives
    // 5, and 0 plus 1 gives 1; a jump of -3 starts at 0; a jump of 0 with no adjustment starts at
    // frame 25, as the table fixes.
    const Case cases[] = {{std::nullopt, 0, 0}, {std::nullopt, 4, 4}, {0, 0, 25}, {-3, 0, 0}, {2, 3, 5}, {0, 1, 1}};
    for (const Case& c : cases) {
        TdtDecoderState state;
        state.timeJump = c.timeJump;
        const TdtHypothesis hypothesis =
            decode({.encoderOutput = scriptedEncoderOutput(30, tokenAtEveryFrame(30)), .encoderSequenceLength = 30,
                    .actualAudioFrames = 30, .contextFrameAdjustment = c.adjustment},
                   state);
        ASSERT_FALSE(hypothesis.timestamps.empty());
        // -99 marks a case without a carried jump in the failure message.
        EXPECT_EQ(hypothesis.timestamps.front(), c.firstFrame) << c.timeJump.value_or(-99) << " + " << c.adjustment;
        // Token 100 + f proves the first emission came from frame f, not only that a timestamp was
        // written.
        EXPECT_EQ(hypothesis.ySequence.front(), 100 + c.firstFrame);
    }
}

TEST_F(TdtDecoderTest, NothingIsDecidedAtOrAfterTheEffectiveLength) {
    // Frame 11's token lasts past the effective length 12: decided inside the window, it is
    // the window's, and the jump starts the next window after it. Frames 12 and on are not read.
    const auto output = scriptedEncoderOutput(20, {{5, 7, 1, 0.9}, {11, 8, 2, 1}, {12, 9, 1, 1}, {15, 10, 1, 1}});
    TdtDecoderState state;
    // actualAudioFrames 12 against the default sequence length 20 gives the effective length 12.
    // globalFrameOffset 100 is added to each timestamp, so frames 5 and 11 report 105 and 111.
    const TdtHypothesis hypothesis =
        decode({.encoderOutput = output, .actualAudioFrames = 12, .globalFrameOffset = 100}, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7, 8}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{105, 111}));
    // The score sums the emitted confidences: 0.9 + 1 = 1.9.
    EXPECT_FLOAT_EQ(hypothesis.score, 1.9F);
    EXPECT_EQ(state.lastToken, 8);
    EXPECT_EQ(state.timeJump, 1);  // frame 11's two frames end one past the window
    EXPECT_TRUE(hypothesis.tokenDurations.empty());
}

TEST_F(TdtDecoderTest, TooManySymbolsAtOneFrameForceTimeForward) {
    // A token with duration 0 keeps the cursor at its frame: ten emissions, then the eleventh
    // decision is made one frame later.
    const auto output = scriptedEncoderOutput(20, {{3, 7, 0, 1}, {4, 8, 1, 1}});
    TdtDecoderState state;
    // Default settings allow ten symbols per frame.
    const TdtHypothesis hypothesis = decode({.encoderOutput = output}, state);
    // Ten copies of token 7 at frame 3, then token 8 decided at frame 4 after the forced step.
    std::vector<int> expectedTokens(10, 7);
    std::vector<int> expectedFrames(10, 3);
    expectedTokens.push_back(8);
    expectedFrames.push_back(4);
    EXPECT_EQ(hypothesis.ySequence, expectedTokens);
    EXPECT_EQ(hypothesis.timestamps, expectedFrames);
}

TEST_F(TdtDecoderTest, TheTokenLimitLeavesTheCursorOnTheFirstTokenLeftOut) {
    // The last frame forces time on like any other: ten symbols, then the window is done.
    TdtDecoderState last;
    const TdtHypothesis atTheEnd = decode({.encoderOutput = scriptedEncoderOutput(20, {{19, 7, 0, 1}})}, last);
    EXPECT_EQ(atTheEnd.ySequence, std::vector<int>(10, 7));
    // The forced step from frame 19 reaches 20, the window's end, so the carried jump is 20 - 20 =
    // 0. tokenLimitFrame stays empty because the per-frame symbol limit, not the token limit,
    // stopped decoding.
    EXPECT_EQ(last.timeJump, 0);
    EXPECT_EQ(atTheEnd.tokenLimitFrame, std::nullopt);

    // With more symbols allowed per frame, the token limit ends the call on the 151st.
    TdtConfig many;
    // Lifting the per-frame limit leaves the per-chunk token limit, which this call shows is 150
    // by default.
    many.maxSymbolsPerStep = 1000;
    const auto output = scriptedEncoderOutput(20, {{19, 7, 0, 1}});
    TdtDecoderState state;
    const TdtHypothesis hypothesis = decode({.encoderOutput = output}, state, many);
    EXPECT_EQ(hypothesis.ySequence.size(), 150U);
    EXPECT_EQ(hypothesis.timestamps.front(), 19);
    EXPECT_EQ(hypothesis.timestamps.back(), 19);
    EXPECT_EQ(state.timeJump, -1);  // the cursor stands on the token left out, frame 19 of 20
    // tokenLimitFrame reports the frame of the first token left out.
    EXPECT_EQ(hypothesis.tokenLimitFrame, 19);

    // A token limit in the middle of a window leaves the cursor on the first token left out,
    // so that carrying on from the time jump loses nothing, even in a stream's last window.
    std::vector<EncoderFrame> dense;
    for (int frame = 0; frame < 20; ++frame) {
        // Token 5, 6 or 7 at every frame with duration bin 1, so twelve tokens fill frames 0 to 11
        // before the limit.
        dense.push_back({frame, double(5 + frame % 3), 1, 1});
    }
    TdtConfig limited;
    // Twelve tokens per chunk, well inside the 20-frame window.
    limited.maxTokensPerChunk = 12;
    for (const bool lastWindow : {false, true}) {
        TdtDecoderState cut;
        const TdtHypothesis partial =
            decode({.encoderOutput = scriptedEncoderOutput(20, dense), .isLastChunk = lastWindow}, cut, limited);
        EXPECT_EQ(partial.ySequence.size(), 12U);
        EXPECT_EQ(partial.timestamps.back(), 11);
        EXPECT_EQ(partial.tokenLimitFrame, 12);
        if (!lastWindow) {
            // The cursor on frame 12 carries as 12 - 20 = -8; the last window's carried jump is
            // not asserted here.
            EXPECT_EQ(cut.timeJump, 12 - 20);
        }
    }
}

TEST_F(TdtDecoderTest, ConfidenceIsAClampedProbability) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const auto output = scriptedEncoderOutput(
        20, {{1, 5, 1, nan}, {2, 6, 1, 1.3}, {3, 7, 1, -0.2}, {4, 8, 1, 0.25}, {5, 9, 1, infinity}});
    TdtDecoderState state;
    const TdtHypothesis hypothesis = decode({.encoderOutput = output}, state);
    // NaN, 1.3, -0.2, 0.25 and infinity become 0, 1, 0, 0.25 and 0: non-finite values count as 0
    // and the rest are clamped to [0, 1].
    EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{0, 1, 0, 0.25F, 0}));
    // The score sums the clamped values: 0 + 1 + 0 + 0.25 + 0 = 1.25.
    EXPECT_FLOAT_EQ(hypothesis.score, 1.25F);
}

TEST_F(TdtDecoderTest, BadOutputsFailWithTheirMessages) {
    const auto frames = scriptedEncoderOutput(20, {{2, 7, 5, 1}});
    // Bins 0 to 4 decode elsewhere in this suite; 5 and -1 are rejected with the bin in the
    // message.
    EXPECT_EQ(failure({.encoderOutput = frames}), "Duration bin index out of range: 5");
    EXPECT_EQ(failure({.encoderOutput = scriptedEncoderOutput(20, {{2, 7, -1, 1}})}),
              "Duration bin index out of range: -1");
    // The checks cover hidden size 1024, batch 1, rank 3 and float32 data, each naming the shape
    // or type it saw.
    EXPECT_EQ(failure({.encoderOutput = MLMultiArray::make({1, 512, 20}, MLMultiArrayDataType::float32)}),
              "Encoder hidden size mismatch: [1, 512, 20]");
    EXPECT_EQ(failure({.encoderOutput = MLMultiArray::make({2, 1024, 20}, MLMultiArrayDataType::float32)}),
              "Unsupported batch dimension: 2");
    EXPECT_EQ(failure({.encoderOutput = MLMultiArray::make({1024, 20}, MLMultiArrayDataType::float32)}),
              "Invalid encoder output shape: [1024, 20]");
    EXPECT_EQ(failure({.encoderOutput = MLMultiArray::make({1, 1024, 20}, MLMultiArrayDataType::float16)}),
              "Unsupported encoder output type: float16");
    // The effective length reaches past the frames the output holds.
    EXPECT_EQ(failure({.encoderOutput = scriptedEncoderOutput(10, {}), .encoderSequenceLength = 30,
                       .actualAudioFrames = 30}),
              "Encoder frame index out of range: 10");
}

TEST_F(TdtDecoderTest, BothEncoderLayoutsDecodeIdentically) {
    const std::vector<EncoderFrame> scripted{{0, 3, 2, 0.5}, {2, 4, 0, 1}, {3, 5, 1, 0.75}, {9, 6, 4, 1}, {13, 7, 1, 1}};
    TdtDecoderState first;
    TdtDecoderState second;
    // The third argument picks the layout, hidden-major when false and time-major when true, as
    // the variable names say.
    const TdtHypothesis hiddenFirst = decode({.encoderOutput = scriptedEncoderOutput(20, scripted, false)}, first);
    const TdtHypothesis timeFirst = decode({.encoderOutput = scriptedEncoderOutput(20, scripted, true)}, second);
    // Token 4 has duration 0 and repeats ten times at frame 2.
    EXPECT_EQ(hiddenFirst.ySequence.size(), 14U);
    // The fourteen: token 3 at frame 0 (bin 2 jumps to 2), ten of token 4, token 5 at 3, token 6
    // at 9 (bin 4 jumps to 13) and token 7 at 13.
    EXPECT_EQ(hiddenFirst.ySequence, timeFirst.ySequence);
    EXPECT_EQ(hiddenFirst.timestamps, timeFirst.timestamps);
    EXPECT_EQ(hiddenFirst.tokenConfidences, timeFirst.tokenConfidences);
    EXPECT_EQ(first.timeJump, second.timeJump);
}

TEST_F(TdtDecoderTest, TooShortOrExhaustedWindowsLeaveTheStateAlone) {
    TdtDecoderState state;
    state.timeJump = 7;
    state.lastToken = 42;
    const auto hidden = state.hiddenState;
    // Two windows that decode nothing: a sequence length of 1, and a carried jump of 7 past the 5
    // audio frames. Neither touches the jump, the last token, the hidden state or the cached
    // predictor output.
    for (const Call& call : {Call{.encoderOutput = scriptedEncoderOutput(20, tokenAtEveryFrame(20)),
                                  .encoderSequenceLength = 1},
                             Call{.encoderOutput = scriptedEncoderOutput(20, tokenAtEveryFrame(20)),
                                  .actualAudioFrames = 5}}) {
        const TdtHypothesis hypothesis = decode(call, state);
        EXPECT_TRUE(hypothesis.ySequence.empty());
        EXPECT_EQ(hypothesis.score, 0);
        EXPECT_EQ(state.timeJump, 7);
        EXPECT_EQ(state.lastToken, 42);
        EXPECT_EQ(state.hiddenState, hidden);
        EXPECT_EQ(state.predictorOutput, nullptr);
    }
}

TEST_F(TdtDecoderTest, StateCarriesIntoTheNextWindowAndBlanksNeverRunThePredictionNetwork) {
    TdtDecoderState state;
    // predictionCount is cumulative over the shared fixture, so tests compare differences.
    const std::int64_t before = decoder_->predictionCount();
    // Token 11 at frame 4, token 12 at 17 with bin 2 reaching 19, then blank at 19 with bin 3.
    const TdtHypothesis first =
        decode({.encoderOutput = scriptedEncoderOutput(20, {{4, 11, 1, 1}, {17, 12, 2, 1}, {19, blank, 3, 1}})}, state);
    // One run to prime the state with blank, one per emitted token.
    EXPECT_EQ(decoder_->predictionCount() - before, 3);
    EXPECT_EQ(first.ySequence, (std::vector<int>{11, 12}));
    EXPECT_EQ(state.lastToken, 12);
    EXPECT_EQ(state.timeJump, 2);  // the blank at frame 19 lasts three frames, two past the end
    ASSERT_NE(state.predictorOutput, nullptr);
    // The fixture's prediction network counts the tokens it consumed in its hidden state.
    EXPECT_EQ(state.hiddenState->value(0), 3);

    const std::int64_t between = decoder_->predictionCount();
    const TdtHypothesis second =
        decode({.encoderOutput = scriptedEncoderOutput(20, {{1, 13, 1, 1}, {2, 14, 1, 1}})}, state);
    EXPECT_EQ(second.ySequence, (std::vector<int>{14}));  // starts at frame 2, after the jump
    EXPECT_EQ(decoder_->predictionCount() - between, 1);  // the cached output was used, not re-primed
    EXPECT_EQ(state.hiddenState->value(0), 4);
}

TEST_F(TdtDecoderTest, ThePredictionStateAdvancesOnlyWithAnEmissionEvenAfterPunctuation) {
    // One token, 7883, at frame 4: the network runs once to prime with blank and once for the
    // token.
    TdtDecoderState state;
    (void)decode({.encoderOutput = scriptedEncoderOutput(20, {{4, 7883, 1, 1}})}, state);
    EXPECT_EQ(state.lastToken, 7883);
    ASSERT_NE(state.predictorOutput, nullptr);
    // The fixture's prediction network counts the tokens it consumed in its hidden state.
    EXPECT_EQ(state.hiddenState->value(0), 2);  // blank, then the mark

    // Windows of silence after the mark leave the prediction network alone.
    const std::int64_t before = decoder_->predictionCount();
    for (int window = 0; window < 3; ++window) {
        // Empty windows decide only blanks, so the cached predictor output is reused and nothing
        // runs.
        EXPECT_TRUE(decode({.encoderOutput = scriptedEncoderOutput(20, {})}, state).ySequence.empty());
    }
    EXPECT_EQ(decoder_->predictionCount() - before, 0);
    EXPECT_EQ(state.hiddenState->value(0), 2);

    const TdtHypothesis next = decode({.encoderOutput = scriptedEncoderOutput(40, {{30, 5, 1, 1}}),
                                       .encoderSequenceLength = 40, .actualAudioFrames = 40},
                                      state);
    EXPECT_EQ(next.ySequence, (std::vector<int>{5}));
    EXPECT_EQ(decoder_->predictionCount() - before, 1);  // the new token only
    // After three empty windows the first emission runs the network once and the hidden count goes
    // from 2 to 3.
    EXPECT_EQ(state.hiddenState->value(0), 3);
}

TEST_F(TdtDecoderTest, TheLastWindowEndsTheStream) {
    const auto output = scriptedEncoderOutput(20, {{5, 7, 1, 1}, {19, 9, 2, 1}});
    TdtDecoderState state;
    // isLastChunk clears the carried jump and drops the cached predictor output while lastToken
    // keeps 9. Token 9 at the last frame still counts though its two frames pass the end.
    const TdtHypothesis hypothesis = decode({.encoderOutput = output, .isLastChunk = true}, state);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7, 9}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{5, 19}));
    EXPECT_EQ(state.timeJump, std::nullopt);
    EXPECT_EQ(state.predictorOutput, nullptr);
    EXPECT_EQ(state.lastToken, 9);
    EXPECT_TRUE(hypothesis.tokenDurations.empty());
}

TEST(TdtDecoderProjection, AcceptsEitherLayoutAndChecksTheRest) {
    // An ANE-aligned [1, 640, 1] float32 destination. Both [1, 640, 1] and [1, 1, 640] sources
    // fill it by flat index, so value i lands at index i.
    auto destination = ANEOptimizer::createANEAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32);
    for (const MLShape& shape : {MLShape{1, 640, 1}, MLShape{1, 1, 640}}) {
        auto projection = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < 640; ++i) {
            projection->setValue(i, static_cast<double>(i));
        }
        TdtDecoderV3::populatePreparedDecoderProjection(*projection, *destination);
        EXPECT_EQ(destination->value(639), 639);
        EXPECT_EQ(destination->value(17), 17);
    }
    // Returns the ASRError message, or an empty string when the call succeeds.
    const auto message = [&](const MLShape& shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        try {
            TdtDecoderV3::populatePreparedDecoderProjection(*MLMultiArray::make(shape, type), *destination);
        } catch (const ASRError& error) {
            return error.message();
        }
        return std::string();
    };
    // Rejected in turn: rank, batch, element type, hidden size 640 and a time axis other than 1.
    EXPECT_EQ(message({640}), "Invalid decoder projection rank: [640]");
    EXPECT_EQ(message({2, 640, 1}), "Unsupported decoder batch dimension: 2");
    EXPECT_EQ(message({1, 640, 1}, MLMultiArrayDataType::float16), "Unsupported decoder projection type: float16");
    EXPECT_EQ(message({1, 320, 2}), "Decoder projection hidden size mismatch: [1, 320, 2]");
    EXPECT_EQ(message({1, 640, 2}), "Decoder projection time axis must be 1: [1, 640, 2]");
    // A destination without the prepared step shape is rejected; its shape is reported as 1x640.
    auto wrongDestination = MLMultiArray::make({1, 640}, MLMultiArrayDataType::float32);
    try {
        TdtDecoderV3::populatePreparedDecoderProjection(*MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32),
                                                        *wrongDestination);
        // Reaching FAIL means the call did not throw.
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Prepared decoder step shape mismatch: 1x640");
    }
}

}  // namespace
