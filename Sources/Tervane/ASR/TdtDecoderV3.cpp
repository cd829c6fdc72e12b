/*
 * Greedily decodes one window of encoder output into tokens with frame timestamps and confidences,
 * moving through frames by the durations the joint model predicts. decodeWithTimings drives the
 * loop. A DecodingCall built for each call allocates the predictor and joint tensors once, binds
 * model outputs to them, and writes the predictor's hidden and cell state straight into the
 * caller's TdtDecoderState. Between calls that state carries the last token, the cached predictor
 * output and the time jump past the window's end, so the next window resumes where this one
 * stopped. populatePreparedDecoderProjection copies a predictor output in either hidden-axis
 * layout into the joint model's decoder input.
 */
#include <Tervane/ASR/TdtDecoderV3.hpp>

#include <Tervane/ASR/EncoderFrameView.hpp>
#include <Tervane/ASR/ReusableJointInput.hpp>
#include <Tervane/Platform/ANEOptimizer.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace Tervane {

namespace {

// Hidden width the predictor output must have on one axis, and the exact middle dimension of the
// joint's decoder input.
constexpr std::int64_t decoderWidth = ASRConstants::decoderHiddenSize;

// Guards the narrowing to int that cblas_scopy needs for its count and strides; a value outside
// int range throws instead of wrapping.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// Throws processingFailed when the key is absent or holds no multi-array, so callers never receive
// a null array.
std::shared_ptr<MLMultiArray> extractFeatureValue(const MLFeatureProvider& result, const std::string& key,
                                                  const char* errorMessage) {
    const std::optional<MLFeatureValue> value = result.featureValue(key);
    if (!value || !value->multiArrayValue()) {
        throw ASRError::processingFailed(errorMessage);
    }
    return value->multiArrayValue();
}

// Duration is already in frames, mapped through the duration bins, and confidence is already
// clamped to [0, 1].
struct JointDecision {
    int token = 0;
    float confidence = 0;
    int duration = 0;
};

/// Everything one decoding call allocates once and refills.
class DecodingCall {
public:
    // Tensors are created once per decoding call and refilled for every step. The joint's three
    // outputs are bound as output backings, so each joint prediction writes into the same arrays.
    DecodingCall(const TdtConfig& config, const EncoderFrameView& view, const MLModel& decoderModel,
                 const MLModel& jointModel, TdtDecoderState& state)
        : config_(config),
          view_(view),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          targets_(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)),
          targetLength_(MLMultiArray::make({1}, MLMultiArrayDataType::int32)),
          jointInput_(ANEOptimizer::createANEAlignedArray({1, ASRConstants::encoderHiddenSize, 1},
                                                          MLMultiArrayDataType::float32),
                      ANEOptimizer::createANEAlignedArray({1, decoderWidth, 1}, MLMultiArrayDataType::float32)) {
        // The predictor is always fed exactly one token, so the target length is fixed at 1.
        targetLength_->setValue(0, 1);
        // Zeroed so any element the per-step copies do not write holds zero rather than
        // uninitialised data.
        jointInput_.encoderStep()->fill(0);
        jointInput_.decoderStep()->fill(0);
        tokenId_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        tokenProbability_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
        duration_ = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        jointOptions_.outputBackings = {
            {"token_id", tokenId_}, {"token_prob", tokenProbability_}, {"duration", duration_}};
    }

    /// Feeds one token to the prediction network; the LSTM state is written in place.
    std::shared_ptr<MLMultiArray> runPredictor(int token) {
        // h_in and c_in come from the shared state, and h_out and c_out are backed by those same
        // arrays. Each call therefore advances the state passed into decodeWithTimings in place.
        targets_->setValue(0, token);
        const MLDictionaryFeatureProvider input({{"targets", MLFeatureValue(targets_)},
                                                 {"target_length", MLFeatureValue(targetLength_)},
                                                 {"h_in", MLFeatureValue(state_.hiddenState)},
                                                 {"c_in", MLFeatureValue(state_.cellState)}});
        MLPredictionOptions options;
        options.outputBackings = {{"h_out", state_.hiddenState}, {"c_out", state_.cellState}};
        const std::shared_ptr<MLFeatureProvider> result = decoderModel_.prediction(input, options);
        state_.update(*result);
        return extractFeatureValue(*result, "decoder", "Invalid decoder output");
    }

    // The projection is recopied only when a different prediction array is passed. Consecutive
    // blank steps reuse one prediction, so they skip the copy.
    JointDecision evaluateJoint(std::int64_t frame, const std::shared_ptr<MLMultiArray>& prediction) {
        // The same prediction output is often evaluated against many frames in a row.
        if (prediction != projected_) {
            TdtDecoderV3::populatePreparedDecoderProjection(*prediction, *jointInput_.decoderStep());
            projected_ = prediction;
        }
        const MLMultiArray& encoderStep = *jointInput_.encoderStep();
        // Writes the encoder frame along the hidden axis using the destination's stride, which may
        // exceed 1 for the aligned array.
        view_.copyFrame(frame, encoderStep.data<float>(), encoderStep.strides()[1]);

        const std::shared_ptr<MLFeatureProvider> result = jointModel_.prediction(jointInput_, jointOptions_);
        const auto token = extractFeatureValue(*result, "token_id", "Joint decision output missing token_id");
        const auto probability =
            extractFeatureValue(*result, "token_prob", "Joint decision output missing token_prob");
        const auto duration = extractFeatureValue(*result, "duration", "Joint decision output missing duration");
        // Each decision must be a single scalar; anything else throws rather than reading only the
        // first element.
        if (token->count() != 1 || probability->count() != 1 || duration->count() != 1) {
            throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
        }
        JointDecision decision;
        decision.token = static_cast<int>(token->value(0));
        const float p = static_cast<float>(probability->value(0));
        // NaN or infinite probabilities become 0, and finite ones are clamped; for example, 1.02
        // becomes 1.0 and -0.1 becomes 0.
        decision.confidence = std::isfinite(p) ? std::clamp(p, 0.0F, 1.0F) : 0.0F;
        decision.duration = TdtDecoderV3::mapDurationBin(static_cast<int>(duration->value(0)), config_.durationBins);
        return decision;
    }

private:
    const TdtConfig& config_;
    const EncoderFrameView& view_;
    const MLModel& decoderModel_;
    const MLModel& jointModel_;
    TdtDecoderState& state_;
    std::shared_ptr<MLMultiArray> targets_;
    std::shared_ptr<MLMultiArray> targetLength_;
    ReusableJointInput jointInput_;
    std::shared_ptr<MLMultiArray> tokenId_;
    std::shared_ptr<MLMultiArray> tokenProbability_;
    std::shared_ptr<MLMultiArray> duration_;
    MLPredictionOptions jointOptions_;
    std::shared_ptr<MLMultiArray> projected_;
};

// Keeps ySequence, timestamps and tokenConfidences the same length. The score is the plain sum of
// confidences.
void emit(TdtHypothesis& hypothesis, int token, int frame, float confidence) {
    hypothesis.ySequence.push_back(token);
    hypothesis.timestamps.push_back(frame);
    hypothesis.tokenConfidences.push_back(confidence);
    hypothesis.score += confidence;
    hypothesis.lastToken = token;
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

// With bins {0,1,2,3,4}, index 3 yields 3 frames, while index 5 or -1 throws.
int TdtDecoderV3::mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
    if (binIndex < 0 || static_cast<std::size_t>(binIndex) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
    }
    return durationBins[static_cast<std::size_t>(binIndex)];
}

// Accepts a float32 projection shaped [1, W, 1] or [1, 1, W], with W the decoder width, and a
// float32 destination of exactly [1, W, 1]. It then copies the W values, honouring both arrays'
// strides.
void TdtDecoderV3::populatePreparedDecoderProjection(const MLMultiArray& projection, MLMultiArray& destination) {
    const MLShape& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeDescription(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(toString(projection.dataType())));
    }
    if (destination.dataType() != MLMultiArrayDataType::float32 || destination.shape() != MLShape{1, decoderWidth, 1}) {
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + destination.shapeString());
    }
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // The last axis is tried first. The other axis found this way must then have size 1.
    if (shape[2] == decoderWidth) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == decoderWidth) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeDescription(shape));
    }
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeDescription(shape));
    }
    const std::int64_t destinationStride = destination.strides()[1];
    if (!fitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    const MLShape& strides = projection.strides();
    const std::int64_t batchStride = strides[0];
    const std::int64_t timeStride = strides[timeAxis];
    const std::int64_t hiddenStride = strides[hiddenAxis];
    // Batch and time sizes are both checked to be 1 above, so each term multiplies by zero and
    // start is 0.
    const std::int64_t start = (batchStride < 0 ? batchStride * (shape[0] - 1) : 0) +
                               (timeStride < 0 ? timeStride * (shape[timeAxis] - 1) : 0);
    // Distance from the first to the last hidden element. With W = 4 and hidden stride 2, span is
    // 6 and the highest index is 6, which must be below the element count.
    const std::int64_t span = (decoderWidth - 1) * hiddenStride;
    const std::int64_t lowest = start + std::min<std::int64_t>(span, 0);
    const std::int64_t highest = start + std::max<std::int64_t>(span, 0);
    if (lowest < 0 || highest >= projection.count()) {
        throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
    }
    const float* source = projection.data<float>() + start;
    float* target = destination.data<float>();
    // Contiguous on both sides: one block move, skipped when source and destination are the same
    // memory.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != target) {
            VectorRoutines::mmov(source, target, static_cast<std::size_t>(decoderWidth));
        }
        return;
    }
    if (!fitsInt32(hiddenStride)) {
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    }
    const float* lowestSource = hiddenStride < 0 ? source + span : source;
    // Strided path: cblas_scopy gathers W values at the source stride into the destination at its
    // own stride.
    cblas_scopy(static_cast<int>(decoderWidth), lowestSource, static_cast<int>(hiddenStride), target,
                static_cast<int>(destinationStride));
}

// Decodes frames from the start point up to min(actualAudioFrames, encoderSequenceLength).
// contextFrameAdjustment shifts the start for left context, and globalFrameOffset is added only to
// emitted timestamps.
TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int encoderSequenceLength, int actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& decoderState, int contextFrameAdjustment,
                                              bool isLastChunk, int globalFrameOffset) {
    const TdtConfig& tdt = config_.tdtConfig;
    TdtHypothesis hypothesis;
    // Fewer than 2 encoder frames: nothing is decoded and the state is returned untouched.
    if (encoderSequenceLength < 2) {
        hypothesis.decState = decoderState;
        return hypothesis;
    }
    const EncoderFrameView view(encoderOutput, encoderSequenceLength);

    int t = contextFrameAdjustment;
    if (decoderState.timeJump) {
        // A zero jump with no adjustment means the previous window ended exactly at its
        // length: skip the frames this window shares with it.
        t = (*decoderState.timeJump == 0 && contextFrameAdjustment == 0)
                ? 25
                : std::max(0, *decoderState.timeJump + contextFrameAdjustment);
    }
    // lastFrame clamps s, the frame fed to the joint model, so a cursor t past the end never reads
    // outside the window.
    const int length = std::min(actualAudioFrames, encoderSequenceLength);
    const int lastFrame = length - 1;
    int s = std::min(lastFrame, t);
    // Starting beyond the window decodes nothing and leaves the carried time jump as it was.
    if (t >= length) {
        hypothesis.decState = decoderState;
        return hypothesis;
    }

    DecodingCall call(tdt, view, decoderModel, jointModel, decoderState);
    // A state with neither a last token nor a cached output is fresh: the LSTM is zeroed and
    // primed with blank.
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        decoderState.hiddenState->fill(0);
        decoderState.cellState->fill(0);
        decoderState.predictorOutput = call.runPredictor(tdt.blankId);
    }

    std::shared_ptr<MLMultiArray> prediction = decoderState.predictorOutput;
    int label = decoderState.lastToken.value_or(tdt.blankId);
    int lastEmissionFrame = -1;
    int symbolsAtFrame = 0;
    int emitted = 0;

    while (t < length) {
        // Null when the previous call ended the stream but kept its last token; the predictor is
        // then rerun on that token.
        if (!prediction) {
            prediction = call.runPredictor(label);
        }
        int stepStart = t;
        JointDecision decision = call.evaluateJoint(s, prediction);
        // A blank must advance time. With duration 0 it would re-evaluate the same frame with the
        // same prediction forever.
        if (decision.token == tdt.blankId && decision.duration == 0) {
            decision.duration = 1;
        }
        t = stepStart + decision.duration;
        s = std::min(lastFrame, t);
        // Skips blanks without touching the predictor, stopping at the first non-blank or at the
        // window's end.
        while (t < length && decision.token == tdt.blankId) {
            stepStart = t;
            decision = call.evaluateJoint(s, prediction);
            if (decision.token == tdt.blankId && decision.duration == 0) {
                decision.duration = 1;
            }
            t = stepStart + decision.duration;
            s = std::min(lastFrame, t);
        }
        if (t >= length && decision.token == tdt.blankId) {
            break;
        }
        // A token decided on a frame of this window is this window's, even when its duration
        // runs past the end: the carried jump starts the next window after it, and in the
        // stream's last window nothing follows.
        const bool runsPastTheEnd = t >= length;
        if (++emitted > tdt.maxTokensPerChunk) {
            // The cursor stays on the token left out, so that decoding that carries on from
            // the time jump (the next window, or the next chunk) decides it again.
            t = stepStart;
            hypothesis.tokenLimitFrame = stepStart;
            break;
        }
        // Timestamped at the frame where the token was decided; for example, stepStart 12 with
        // offset 300 gives 312.
        emit(hypothesis, decision.token, stepStart + globalFrameOffset, decision.confidence);
        label = decision.token;
        prediction = call.runPredictor(decision.token);
        decoderState.predictorOutput = prediction;
        if (runsPastTheEnd) {
            break;
        }

        // Limits emissions per frame. With maxSymbolsPerStep 3 and zero-duration tokens at frame
        // 10, the first sets the count to 1, the second raises it to 2, and the third reaches 3
        // and forces t on. When maxSymbolsPerStep is 1 or less, every emission forces t on.
        if (stepStart == lastEmissionFrame) {
            if (++symbolsAtFrame < tdt.maxSymbolsPerStep) {
                continue;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            lastEmissionFrame = stepStart;
            symbolsAtFrame = 1;
            continue;
        }
        // Forcing time moves on past the last frame too: held there, a model that keeps
        // emitting would repeat one token until the token limit.
        t = t + 1;
        s = std::min(lastFrame, t);
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
    }

    // A call cut short by the token limit does not end the stream: its caller decodes on.
    const bool endsStream = isLastChunk && !hypothesis.tokenLimitFrame;
    // Only a call that really ends the stream drops the cached prediction. Any other call keeps it
    // for the next window.
    decoderState.predictorOutput = endsStream ? nullptr : prediction;
    if (hypothesis.lastToken) {
        decoderState.lastToken = hypothesis.lastToken;
    }
    // The cached output stays even after a punctuation mark: dropping it would feed the mark
    // to the prediction network again at the next call and advance its state without an
    // emission (and again at every later call that emits nothing).
    decoderState.timeJump = endsStream ? std::nullopt : std::optional<int>(t - length);
    // The hypothesis carries a copy of the final state alongside the mutated original.
    hypothesis.decState = decoderState;
    return hypothesis;
}

}  // namespace Tervane
