/*
 * Runs speech recognition on 16 kHz float samples through four models in a fixed order: the
 * preprocessor turns the padded window into features, and the encoder turns those into frames.
 * TdtDecoderV3 then drives the decoder and joint networks to pick tokens with frame timestamps.
 * Audio up to windowSamples is handled as one zero-padded window here, while longer audio is
 * handed to ChunkProcessor, which calls back into executeMLInferenceWithTimings. The two streaming
 * entry points decode one window each and carry a per-source TdtDecoderState between calls, and
 * removeDuplicateTokenSequence trims tokens the previous window already produced. Every call on an
 * instance shares its model handles and both decoder states.
 */
#include <Tervane/ASR/AsrManager.hpp>

#include <Tervane/ASR/ChunkProcessor.hpp>
#include <Tervane/ASR/TdtDecoderV3.hpp>
#include <Tervane/Platform/MLArrayCache.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

namespace Tervane {

namespace {

// Joins the names with commas, in the set's sorted order. It is used only to list feature names in
// the missing-encoder-input error.
std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
    }
    return text;
}

// Formats token ids as a bracketed list for debug logging: {4, 17} becomes "[4, 17]" and an empty
// span becomes "[]".
std::string bracketed(std::span<const int> tokens) {
    std::string text = "[";
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        if (index > 0) {
            text += ", ";
        }
        text += std::to_string(tokens[index]);
    }
    return text + "]";
}

// Three fixed token ids that removeDuplicateTokenSequence treats as punctuation that may repeat
// across a window boundary. Any other id returns false.
bool isPunctuation(int token) {
    return token == 7883 || token == 7952 || token == 7948;
}

}  // namespace

// No model runs here: both states come straight from make(), so the first transcription of each
// source uses them as made. The prewarm thread runs concurrently, and prewarmTask_'s destructor
// joins it.
AsrManager::AsrManager(ASRConfig config)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(makeRecognitionAudioConverter()),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
    // The window, its length and the decoder state are the shapes every transcription asks
    // the cache for; filling it off the caller's thread keeps creation cheap.
    prewarmTask_ = std::jthread([cache = sharedMLArrayCache()] {
        cache->prewarm({{{1, windowSamples}, MLMultiArrayDataType::float32},
                        {{1}, MLMultiArrayDataType::int32},
                        {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
    });
}

// Copies each model handle out of the set, so cleanup can drop the handles while asrModels_ keeps
// the set. Calling it again replaces them. Neither decoder state is re-initialised here.
void AsrManager::initialize(const AsrModels& models) {
    logger_.info("Initializing AsrManager with provided models");
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
    logger_.info("Token duration optimization model loaded successfully");
    logger_.info("AsrManager initialized successfully with provided models");
}

// Encoder, decoder and joint are always needed. The preprocessor is required only once a model set
// has been stored through initialize. With no set stored, the check passes on the other three, and
// executeMLInferenceWithTimings still throws later if the preprocessor is absent.
bool AsrManager::isAvailable() const noexcept {
    if (!encoderModel_ || !decoderModel_ || !jointModel_) {
        return false;
    }
    return !asrModels_ || preprocessorModel_ != nullptr;
}

// The result comes from the source's carried state. Afterwards both states are re-initialised, not
// only the one used, so the next call for either source starts fresh. If transcription throws,
// that reset is skipped and the states stay as the failed call left them. Without a decoder model
// the reset itself throws notInitialized.
ASRResult AsrManager::transcribe(std::span<const float> samples, AudioSource source,
                                 const ProgressCallback& progress) {
    ASRResult result = transcribeWithState(samples, decoderState(source), progress);
    initializeDecoderState(microphoneDecoderState_);
    initializeDecoderState(systemDecoderState_);
    return result;
}

// Without a monitor no timing is done and metrics is empty. Otherwise the session is sized in
// seconds of audio: for example, 48000 samples at a sample rate of 16000 gives 3.0.
AsrManager::TranscriptionWithMetrics AsrManager::transcribeWithMetrics(std::span<const float> samples,
                                                                       PerformanceMonitor* monitor) {
    if (monitor == nullptr) {
        return {transcribe(samples, AudioSource::microphone), std::nullopt};
    }
    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate);
    auto tracked = monitor->trackSession("Transcription", seconds,
                                         [&] { return transcribe(samples, AudioSource::microphone); });
    return {std::move(tracked.result), tracked.metrics};
}

// Runs the decoder model once per state, so this and the one-source form throw notInitialized
// after cleanup, whereas resetState does not.
void AsrManager::resetDecoderState() {
    initializeDecoderState(microphoneDecoderState_);
    initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) {
    initializeDecoderState(decoderState(source));
}

// Replaces the states without touching any model, which is why cleanup can call it after the
// models are gone.
void AsrManager::resetState() {
    microphoneDecoderState_ = TdtDecoderState::make();
    systemDecoderState_ = TdtDecoderState::make();
}

// asrModels_ and vocabulary_ survive, but with the encoder gone isAvailable reports false until
// initialize runs again.
void AsrManager::cleanup() {
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    resetState();
    logger_.info("AsrManager resources cleaned up");
}

// Availability is checked first, then length: fewer than minimumSamples (16000) throws
// invalidAudioData. Exactly windowSamples still takes the single-window path; only longer audio is
// chunked.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& state,
                                          const ProgressCallback& progress) {
    if (!isAvailable()) {
        throw ASRError::notInitialized();
    }
    if (static_cast<std::int64_t>(samples.size()) < minimumSamples) {
        throw ASRError::invalidAudioData();
    }
    const auto start = std::chrono::steady_clock::now();
    if (static_cast<std::int64_t>(samples.size()) > windowSamples) {
        // progress is passed by address and read only while process runs, during which this call's
        // reference is alive. An empty callback becomes null.
        const ChunkProcessor processor{.audioSamples = samples,
                                       .logger = AppLogger("ChunkProcessor"),
                                       .sampleRate = 16000,
                                       .overlapSeconds = 2.0,
                                       .progress = progress ? &progress : nullptr};
        return processor.process(*this, start);
    }
    // Example: 16000 samples are copied to the start of a 240000-sample window and the remaining
    // 224000 stay zero. The real length, 16000, is passed on as originalLength, which becomes
    // audio_length and decides how many encoder frames are decoded.
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0F);
    std::copy(samples.begin(), samples.end(), window.begin());
    // The one window is the whole recording: like the last chunk of a long one, it ends the
    // stream, so a token decided on its last frame is kept.
    const InferenceResult inference = executeMLInferenceWithTimings(
        window, static_cast<int>(samples.size()), std::nullopt, state, 0, true, 0);
    // A single window is reported as one chunk of one.
    if (progress) {
        progress(1, 1);
    }
    const TdtHypothesis& hypothesis = inference.hypothesis;
    ASRResult result = TranscriptAssembly::assembleResult(
        hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences, hypothesis.tokenDurations,
        static_cast<std::int64_t>(samples.size()), config_.sampleRate, start, vocabulary_, logger_);
    TranscriptAssembly::endTimingsAtRecordingEnd(result);
    return result;
}

// Runs the whole model pipeline for one window. originalLength is the unpadded sample count, and
// actualAudioFrames, when given, replaces the frame count derived from it. contextFrameAdjustment,
// isLastChunk and globalFrameOffset reach the decoder unchanged on the first call, and
// decoderState is read and updated in place.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> window, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) {
    // The input is built before the model check, so the window is copied into a cached array even
    // when the call then throws notInitialized.
    const std::shared_ptr<MLFeatureProvider> preprocessorInput = preparePreprocessorInput(window, originalLength);
    if (!preprocessorModel_ || !encoderModel_) {
        throw ASRError::notInitialized();
    }
    const std::shared_ptr<MLFeatureProvider> preprocessorOutput =
        preprocessorModel_->compatPrediction(*preprocessorInput, predictionOptions_);
    // Either the preprocessor's own output, when it already holds every input the encoder
    // declares, or a map filled in from the preprocessor input.
    const std::shared_ptr<MLFeatureProvider> encoderInput =
        prepareEncoderInput(*encoderModel_, preprocessorOutput, *preprocessorInput);
    const std::shared_ptr<MLFeatureProvider> encoderOutput =
        encoderModel_->compatPrediction(*encoderInput, predictionOptions_);

    const std::optional<MLFeatureValue> encoded = encoderOutput->featureValue("encoder");
    if (!encoded || !encoded->multiArrayValue()) {
        throw ASRError::processingFailed("Invalid encoder output");
    }
    // A model that breaks its contract must fail here, even when it claims to have no frames,
    // rather than pass for silence.
    const MLShape& encodedShape = encoded->multiArrayValue()->shape();
    // Accepted shapes have rank 3, batch 1, and encoderHiddenSize in either the second or the
    // third dimension, so both layouts pass. Any other shape throws before the length is read.
    if (encodedShape.size() != 3 || encodedShape[0] != 1 ||
        (encodedShape[1] != ASRConstants::encoderHiddenSize && encodedShape[2] != ASRConstants::encoderHiddenSize)) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + shapeDescription(encodedShape));
    }
    const std::optional<MLFeatureValue> encodedLength = encoderOutput->featureValue("encoder_length");
    if (!encodedLength || !encodedLength->multiArrayValue() || encodedLength->multiArrayValue()->count() != 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    // The encoder's own count of valid frames. The continuation loop below uses the smaller of it
    // and frames.
    const int encoderSequenceLength = static_cast<int>(encodedLength->multiArrayValue()->value(0));
    // By default, the encoder frame count for the unpadded length, falling back to the whole
    // window when no length is given.
    const int frames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(
        originalLength.value_or(static_cast<int>(window.size()))));

    if (!decoderModel_ || !jointModel_) {
        throw ASRError::notInitialized();
    }
    ASRConfig decoding = config_;
    // Applies only when a model set was stored; with none stored, the configured blank id is used
    // as is.
    if (asrModels_ && asrModels_->version != AsrModelVersion::v3) {
        decoding.tdtConfig.blankId = 1024;  // the older vocabulary puts blank right after its 1024 pieces
    }
    TdtDecoderV3 decoder(decoding);
    TdtHypothesis hypothesis =
        decoder.decodeWithTimings(encoded->multiArrayValue(), encoderSequenceLength, frames, *decoderModel_,
                                  *jointModel_, decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
    // One decoding call emits at most `maxTokensPerChunk` tokens; a window that holds more (fast
    // speech, 15 s and longer) is decoded on from the first token left out, so that no part of
    // it is decoded by nobody. The cursor stands on that token: the carried jump plus the
    // effective length is exactly there. A call that cannot advance (a token repeated without
    // end at the last frame) stops it.
    const int effectiveLength = std::min(frames, encoderSequenceLength);
    // Example: if the first call stops at its token limit with tokenLimitFrame 40, the next call
    // decodes on with contextFrameAdjustment set to effectiveLength. If that call again reports a
    // limit at 40 or lower, it made no progress, and the loop ends with that limit left in the
    // hypothesis.
    while (hypothesis.tokenLimitFrame) {
        const int from = *hypothesis.tokenLimitFrame;
        TdtHypothesis more =
            decoder.decodeWithTimings(encoded->multiArrayValue(), encoderSequenceLength, frames, *decoderModel_,
                                      *jointModel_, decoderState, effectiveLength, isLastChunk, globalFrameOffset);
        // Scores add, and tokens, timestamps and confidences are appended in order. lastToken
        // changes only when the extra call produced one, while decState always takes the newest.
        hypothesis.score += more.score;
        hypothesis.ySequence.insert(hypothesis.ySequence.end(), more.ySequence.begin(), more.ySequence.end());
        hypothesis.timestamps.insert(hypothesis.timestamps.end(), more.timestamps.begin(), more.timestamps.end());
        hypothesis.tokenConfidences.insert(hypothesis.tokenConfidences.end(), more.tokenConfidences.begin(),
                                           more.tokenConfidences.end());
        if (more.lastToken) {
            hypothesis.lastToken = more.lastToken;
        }
        hypothesis.decState = std::move(more.decState);
        hypothesis.tokenLimitFrame = more.tokenLimitFrame;
        if (hypothesis.tokenLimitFrame && *hypothesis.tokenLimitFrame <= from) {
            break;
        }
    }
    return {std::move(hypothesis), encoderSequenceLength};
}

// Needs the decoder model. The state is reset, the decoder runs once on its hidden and cell arrays
// with the single target from prepareDecoderInput, and update stores the outputs. The state
// therefore holds the decoder's output for that start target.
void AsrManager::initializeDecoderState(TdtDecoderState& decoderState) {
    if (!decoderModel_) {
        throw ASRError::notInitialized();
    }
    decoderState.reset();
    const std::shared_ptr<MLFeatureProvider> input =
        prepareDecoderInput(decoderState.hiddenState, decoderState.cellState);
    const std::shared_ptr<MLFeatureProvider> result = decoderModel_->compatPrediction(*input, predictionOptions_);
    decoderState.update(*result);
}

std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(std::span<const float> window,
                                                                        std::optional<int> actualLength) const {
    const auto count = static_cast<std::int64_t>(window.size());
    std::shared_ptr<MLMultiArray> signal = sharedMLArrayCache()->getArray({1, count}, MLMultiArrayDataType::float32);
    // A unit innermost stride means the elements are contiguous, so one memcpy fills the array.
    // Otherwise each value is written through setValue by linear index.
    if (signal->strides().back() == 1) {
        std::memcpy(signal->data<float>(), window.data(), window.size() * sizeof(float));
    } else {
        for (std::int64_t index = 0; index < count; ++index) {
            signal->setValue(index, window[static_cast<std::size_t>(index)]);
        }
    }
    // The length array is made fresh on every call rather than taken from the cache. It holds the
    // real length when one is given, else the whole window.
    std::shared_ptr<MLMultiArray> length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(0, actualLength.value_or(static_cast<int>(count)));
    return createFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
}

std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(
    const MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const MLFeatureProvider& originalInput) const {
    const auto& declared = encoder.modelDescription().inputDescriptionsByName;
    // Fast path: the preprocessor output is passed on unchanged only if every input name the
    // encoder declares is present in it.
    const bool complete = std::all_of(declared.begin(), declared.end(), [&](const auto& entry) {
        return preprocessorOutput->featureValue(entry.first).has_value();
    });
    if (complete) {
        return preprocessorOutput;
    }
    std::map<std::string, MLFeatureValue> features;
    // Each declared input is taken from the preprocessor output first, then from the
    // preprocessor's own input. A name found in neither throws processingFailed, listing both sets
    // of names.
    for (const auto& [name, description] : declared) {
        if (std::optional<MLFeatureValue> value = preprocessorOutput->featureValue(name)) {
            features.emplace(name, *value);
        } else if (std::optional<MLFeatureValue> fallback = originalInput.featureValue(name)) {
            features.emplace(name, *fallback);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joined(preprocessorOutput->featureNames()) + ", " +
                                             "fallback inputs: " + joined(originalInput.featureNames()));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLFeatureProvider> AsrManager::prepareDecoderInput(const std::shared_ptr<MLMultiArray>& hiddenState,
                                                                   const std::shared_ptr<MLMultiArray>& cellState) const {
    // A one-token target of value 0 with length 1, alongside the given hidden and cell arrays
    // under h_in and c_in.
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    targets->setValue(0, 0);
    targetLength->setValue(0, 1);
    return createFeatureProvider(
        {{"targets", targets}, {"target_length", targetLength}, {"h_in", hiddenState}, {"c_in", cellState}});
}

// Wraps each array as a feature value under its name; the composed encoder input is the only
// provider built without it.
std::shared_ptr<MLFeatureProvider> AsrManager::createFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& features) {
    std::map<std::string, MLFeatureValue> values;
    for (const auto& [name, array] : features) {
        values.emplace(name, MLFeatureValue(array));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
}

// Works on a copy of the source's state and writes it back only after inference returns, so a
// throwing call leaves the carried state untouched. Windows shorter than windowSamples are
// zero-padded, and the real length is still passed as originalLength.
AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(std::span<const float> samples,
                                                                      AudioSource source,
                                                                      const std::vector<int>& previousTokens) {
    TdtDecoderState state = decoderState(source);
    std::vector<float> window(samples.begin(), samples.end());
    if (static_cast<std::int64_t>(window.size()) < windowSamples) {
        window.resize(static_cast<std::size_t>(windowSamples), 0.0F);
    }
    InferenceResult inference = executeMLInferenceWithTimings(window, static_cast<int>(samples.size()), std::nullopt,
                                                              state, 0, false, 0);
    decoderState(source) = state;

    StreamingChunkResult result;
    result.tokens = std::move(inference.hypothesis.ySequence);
    result.timestamps = std::move(inference.hypothesis.timestamps);
    result.confidences = std::move(inference.hypothesis.tokenConfidences);
    result.encoderSequenceLength = inference.encoderSequenceLength;
    // Dedup runs only with tokens on both sides. Example: removedCount 2 also erases the first two
    // timestamps and confidences, and min keeps the erase in range if those lists are shorter than
    // the token list.
    if (!previousTokens.empty() && !result.tokens.empty()) {
        DeduplicatedTokens deduplicated = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
        result.tokens = std::move(deduplicated.deduped);
        const auto dropFront = [removed = static_cast<std::size_t>(deduplicated.removedCount)](auto& list) {
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(removed, list.size())));
        };
        dropFront(result.timestamps);
        dropFront(result.confidences);
    }
    return result;
}

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingWindow(std::span<const float> samples,
                                                                       AudioSource source,
                                                                       const StreamingWindowFrames& frames) {
    TdtDecoderState state = decoderState(source);
    std::vector<float> window(samples.begin(), samples.end());
    if (static_cast<std::int64_t>(window.size()) < windowSamples) {
        window.resize(static_cast<std::size_t>(windowSamples), 0.0F);
    }
    // The decoder reads a zero jump without adjustment as "skip the shared 2 s". Here a zero
    // adjustment means no shared frames, so decoding starts right at the beginning.
    if (frames.continueFrom == 0 && state.timeJump == 0) {
        state.timeJump.reset();
    }
    // decodeUntil is never passed below 0, and globalFrameOffset 0 keeps timestamps
    // window-relative.
    InferenceResult inference =
        executeMLInferenceWithTimings(window, static_cast<int>(samples.size()), std::max(frames.decodeUntil, 0), state,
                                      frames.continueFrom, frames.isFinal, 0);
    // As in transcribeStreamingChunk, the state is written back only after inference returns. No
    // token dedup follows, because the frame ranges of consecutive windows do not overlap.
    decoderState(source) = state;

    StreamingChunkResult result;
    result.tokens = std::move(inference.hypothesis.ySequence);
    result.timestamps = std::move(inference.hypothesis.timestamps);
    result.confidences = std::move(inference.hypothesis.tokenConfidences);
    result.encoderSequenceLength = inference.encoderSequenceLength;
    return result;
}

// Returns current with a leading run removed; removedCount counts every removed token, including a
// dropped repeated punctuation mark. Only the last 15 tokens of previous and the first maxOverlap
// of current are searched, and matches shorter than 2 are ignored.
AsrManager::DeduplicatedTokens AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                        const std::vector<int>& current,
                                                                        int maxOverlap) const {
    std::span<const int> remaining(current);
    int removed = 0;
    // A punctuation mark that ended the previous window is often decoded again at the start
    // of the next one.
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        isPunctuation(remaining.front())) {
        remaining = remaining.subspan(1);
        removed = 1;
    }
    // Builds the result from remaining, skipping skip further tokens and adding them to any
    // punctuation already counted in removed.
    const auto result = [&](std::size_t skip, int extra) {
        const std::span<const int> kept = remaining.subspan(skip);
        return DeduplicatedTokens{{kept.begin(), kept.end()}, removed + extra};
    };

    const int previousCount = static_cast<int>(previous.size());
    const int currentCount = static_cast<int>(remaining.size());
    const int searchPrevious = std::min(previousCount, 15);
    const int searchCurrent = std::min(currentCount, maxOverlap);
    // With fewer than two tokens on either side, current is returned as is, minus any dropped
    // punctuation.
    if (searchPrevious < 2 || searchCurrent < 2) {
        return result(0, 0);
    }
    const int longest = std::min(searchPrevious, searchCurrent);

    // First pass, longest first: the end of previous must equal the start of remaining exactly.
    // Example: previous [5, 6, 7, 8] and current [7, 8, 9] give longest 3; [6, 7, 8] fails, then
    // [7, 8] matches, so the result is [9] with removedCount 2.
    for (int m = longest; m >= 2; --m) {
        if (std::equal(previous.end() - m, previous.end(), remaining.begin())) {
            logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(m) + ": " +
                          bracketed(remaining.first(static_cast<std::size_t>(m))));
            return result(static_cast<std::size_t>(m), m);
        }
    }

    // Second pass: looks for any run of m tokens from previous's last 15 that appears in current
    // starting within the first boundarySearchFrames positions, and drops everything up to and
    // including it. Example: previous [1, 2, 3, 4], current [9, 2, 3, 5] and a boundary of at
    // least 2 find [2, 3] at l 1, so 3 tokens go and [5] remains.
    const int boundary = config_.tdtConfig.boundarySearchFrames;
    for (int m = longest; m >= 2; --m) {
        for (int k = std::max(previousCount - 15, 0); k <= previousCount - m; ++k) {
            for (int l = 0; l < std::min(currentCount - m + 1, boundary); ++l) {
                if (std::equal(previous.begin() + k, previous.begin() + k + m, remaining.begin() + l)) {
                    logger_.debug("Found duplicate sequence length=" + std::to_string(m) +
                                  " at currStart=" + std::to_string(l) + ": " +
                                  bracketed(remaining.subspan(static_cast<std::size_t>(l), static_cast<std::size_t>(m))) +
                                  " (boundarySearch=" + std::to_string(boundary) + ")");
                    return result(static_cast<std::size_t>(l + m), l + m);
                }
            }
        }
    }
    // No overlap was found, so at most a dropped punctuation mark is removed.
    return result(0, 0);
}

}  // namespace Tervane
