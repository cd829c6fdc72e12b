/*
 * Cuts an audio source into fixed-length windows that start every step samples, scores them with a
 * segmentation model in batches, and turns each window's per-frame class scores into
 * log-probabilities and per-local-speaker activity weights. process drives the whole path: it
 * validates the input, warms the model up, fills a pooled batch buffer (reusing the overlap
 * between neighbouring windows), predicts, and reads the scores through readScores. It then
 * normalizes each frame, maps powerset classes to speakers through membership(), offers each chunk
 * to an optional handler, and appends it to a SegmentationOutput. Statistics only gathers counts
 * for the debug log. Cancellation is checked before each batch is prepared and again before it is
 * predicted.
 */
#include <Tervane/Diarizer/Offline/OfflineSegmentationProcessor.hpp>

#include <Tervane/Diarizer/Offline/OfflineArrayAccess.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiagnostics.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Platform/ZeroCopyDiarizerFeatureProvider.hpp>
#include <Tervane/Shared/ElapsedTime.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace Tervane {

namespace {

using Clock = std::chrono::steady_clock;

// Equals the number of entries in powerset(); classes past this index get log-probabilities but
// add nothing to speaker weights.
constexpr std::size_t powersetSize = 8;
/// No speaker, each of three alone, each pair: the classes every powerset model has.
constexpr std::int64_t minimumClasses = 7;
// Row count of the membership matrix and column count of every chunk's speakerWeights.
constexpr std::size_t speakers = static_cast<std::size_t>(OfflineSegmentationProcessor::localSpeakerCount);
// Thresholds for Statistics::confident: a frame counts at each level its winning probability
// reaches.
constexpr std::array<float, 9> confidenceLevels = {0.5F, 0.7F, 0.8F, 0.9F, 0.95F, 0.98F, 0.99F, 0.995F, 0.999F};

// Input feature name shared by the warmup and the batch predictions.
const std::string audioInput = "audio";

using Membership = std::array<std::array<float, powersetSize>, speakers>;

/// Row s, column c: 1 when local speaker s is active in class c.
const Membership& membership() {
    // Built once on first use from powerset(): for example, class 4 is {0, 1}, so rows 0 and 1 get
    // a 1 in column 4.
    static const Membership matrix = [] {
        Membership result{};
        const auto& classes = OfflineSegmentationProcessor::powerset();
        for (std::size_t c = 0; c < classes.size(); ++c) {
            for (const int speaker : classes[c]) {
                result[static_cast<std::size_t>(speaker)][c] = 1.0F;
            }
        }
        return result;
    }();
    return matrix;
}

/// `["a", "b"]`.
std::string nameList(const std::set<std::string>& names) {
    std::string text = "[";
    for (const std::string& name : names) {
        // Anything beyond the opening bracket means a name is already written, so later names get
        // a separator; an empty set gives "[]".
        if (text.size() > 1) {
            text += ", ";
        }
        text += "\"" + name + "\"";
    }
    return text + "]";
}

/// The scores of one prediction, laid out batch × frames × classes.
struct Scores {
    // A 2-D model output is read as a batch of one.
    std::int64_t batch = 0;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::vector<float> values;
};

// Takes the "segments" output, then "log_probs", and otherwise the first multiarray among the
// feature names in set order. If there is none, it throws and lists the names that were available.
Scores readScores(const MLFeatureProvider& result) {
    std::shared_ptr<MLMultiArray> array;
    for (const char* preferred : {"segments", "log_probs"}) {
        if (const auto value = result.featureValue(preferred); value && value->multiArrayValue()) {
            array = value->multiArrayValue();
            break;
        }
    }
    const std::set<std::string> names = result.featureNames();
    if (!array) {
        for (const std::string& name : names) {
            if (const auto value = result.featureValue(name); value && value->multiArrayValue()) {
                array = value->multiArrayValue();
                break;
            }
        }
    }
    if (!array) {
        throw OfflineDiarizationError::processingFailed(
            "Segmentation model missing expected multiarray output. Available: " + nameList(names));
    }

    Scores scores;
    const MLShape& shape = array->shape();
    if (shape.size() == 3) {
        scores.batch = shape[0];
        scores.frames = shape[1];
        scores.classes = shape[2];
    } else if (shape.size() == 2) {
        scores.batch = 1;
        scores.frames = shape[0];
        scores.classes = shape[1];
    } else {
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                        shapeDescription(shape));
    }
    // Sized by the array's element count, which readFloats then fills in the batch × frames ×
    // classes order that process indexes.
    scores.values.resize(static_cast<std::size_t>(array->count()));
    OfflineArrayAccess::readFloats(*array, scores.values);
    return scores;
}

/// Log-only statistics of the decoded frames.
struct Statistics {
    // Grows to the widest class count seen, so each column counts the frames that class won.
    std::vector<std::int64_t> winners;  // per class
    std::array<std::int64_t, confidenceLevels.size()> confident{};
    std::int64_t frames = 0;
    std::int64_t speechFrames = 0;
    std::int64_t nonSilentFrames = 0;
    // The infinite starting values let the first non-silent frame set both the minimum and the
    // maximum.
    double winningMin = std::numeric_limits<double>::infinity();
    double winningMax = -std::numeric_limits<double>::infinity();
    double winningSum = 0;
    double silenceSum = 0;  // class-0 probability over non-silent frames
    // Filled by process, not by add: frames of chunk 0 where each speaker's weight reaches the
    // onset.
    std::array<std::int64_t, speakers> firstChunkActive{};

    // Empty rows are ignored. max_element picks the first of tied maxima, so ties go to the lower
    // class. With an onset of 0.5 and a silence probability of 0.3, 1 − 0.3 = 0.7 counts as
    // speech.
    void add(const std::vector<float>& probabilities, float onset) {
        if (probabilities.empty()) {
            return;
        }
        ++frames;
        const auto best = std::max_element(probabilities.begin(), probabilities.end());
        const auto winner = static_cast<std::size_t>(best - probabilities.begin());
        if (winners.size() < probabilities.size()) {
            winners.resize(probabilities.size());
        }
        ++winners[winner];
        for (std::size_t level = 0; level < confidenceLevels.size(); ++level) {
            if (*best >= confidenceLevels[level]) {
                ++confident[level];
            }
        }
        if (1.0F - probabilities[0] >= onset) {
            ++speechFrames;
        }
        if (winner != 0) {
            ++nonSilentFrames;
            winningMin = std::min<double>(winningMin, *best);
            winningMax = std::max<double>(winningMax, *best);
            winningSum += *best;
            silenceSum += probabilities[0];
        }
    }

    // The non-silent block appears only when such frames exist, which keeps the division and the
    // infinite starting values out of the text.
    [[nodiscard]] std::string describe() const {
        std::string text = "Segmentation statistics: frames=" + std::to_string(frames) + " winners=[";
        for (std::size_t c = 0; c < winners.size(); ++c) {
            text += (c > 0 ? ", " : "") + std::to_string(winners[c]);
        }
        text += "] confident={";
        for (std::size_t level = 0; level < confidenceLevels.size(); ++level) {
            text += (level > 0 ? ", " : "") + NumberText::shortest(confidenceLevels[level]) + ": " +
                    std::to_string(confident[level]);
        }
        text += "} speechFrames=" + std::to_string(speechFrames);
        if (nonSilentFrames > 0) {
            const auto count = static_cast<double>(nonSilentFrames);
            text += " nonSilent(winMin=" + NumberText::fixed(winningMin, 4) + ", winMax=" +
                    NumberText::fixed(winningMax, 4) + ", winMean=" + NumberText::fixed(winningSum / count, 4) +
                    ", meanP0=" + NumberText::fixed(silenceSum / count, 4) + ")";
        }
        text += " chunk0Active=[";
        for (std::size_t s = 0; s < speakers; ++s) {
            text += (s > 0 ? ", " : "") + std::to_string(firstChunkActive[s]);
        }
        return text + "]";
    }
};

}  // namespace

// The index in this list is the model's class index; membership() and the speaker weights depend
// on this order.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> classes = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return classes;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : signposter_(OfflineDiagnostics::makeSignposter()), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Predicts once on a zeroed 1 × 1 × windowSamples pooled buffer. Any std::exception is logged and
// swallowed, so a failed warmup never stops processing.
void OfflineSegmentationProcessor::performWarmup(const MLModel& model, std::int64_t windowSamples) const {
    try {
        const std::shared_ptr<MLMultiArray> zeros = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_warmup_" + std::to_string(windowSamples), {1, 1, windowSamples},
            MLMultiArrayDataType::float32);
        zeros->fill(0);
        const ZeroCopyDiarizerFeatureProvider input({{audioInput, MLFeatureValue(zeros)}});
        (void)model.compatPrediction(input, MLPredictionOptions{});
    } catch (const std::exception& failure) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + failure.what());
    }
}

// Returns every window's chunk in start order. The chunk handler sees each chunk before its
// matrices are moved into the output.
SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         const MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stopToken) const {
    // An empty source is reported as having no speech, not as an error.
    const std::int64_t totalSamples = audioSource.sampleCount();
    if (totalSamples <= 0) {
        throw OfflineDiarizationError::noSpeechDetected();
    }
    const std::int64_t windowSamples = config.samplesPerWindow();
    const std::int64_t step = config.samplesPerStep();
    // Windows of zero or fewer samples would leave nothing to predict on.
    if (windowSamples < 1) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation window must hold at least one sample, got " +
                                                            std::to_string(windowSamples));
    }
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) +
                  ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(totalSamples));
    performWarmup(segmentationModel, windowSamples);

    // Every start below the end; the last window is padded, none is aligned to the end.
    const std::int64_t windowTotal = (totalSamples - 1) / step + 1;
    // With 100 samples and a step of 30, this gives 99 / 30 + 1 = 4 windows starting at 0, 30, 60
    // and 90. The last one runs past the end and is zero-padded.
    if (windowTotal <= 0) {
        throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    }

    const Membership& speakerOfClass = membership();
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onset = config.segmentation.speechOnsetThreshold;
    const auto windowLength = static_cast<std::size_t>(windowSamples);
    const auto stepLength = static_cast<std::size_t>(step);
    // Scratch window reused across windows and batches; the overlap shortcut relies on it still
    // holding the previous window.
    std::vector<float> window(windowLength);

    SegmentationOutput output;
    // Uses the true length, not the padded end of the last window.
    output.recordingDurationSeconds = static_cast<double>(totalSamples) / sampleRate;
    Statistics statistics;
    // Divisor of the per-window timings in the final log line.
    std::int64_t windowsPrepared = 0;
    double prepareMilliseconds = 0;
    double predictionMilliseconds = 0;
    // After the handler answers stop it is not called again, but every remaining window is still
    // decoded into the output.
    bool handlerStopped = false;

    for (std::int64_t first = 0; first < windowTotal; first += maxWindowsPerBatch) {
        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
        // The last batch may be short: with 70 windows and a limit of 32, the batches hold 32, 32
        // and 6.
        const std::int64_t batchSize = std::min(maxWindowsPerBatch, windowTotal - first);
        const Clock::time_point prepareStart = Clock::now();
        // Keyed by batch size and window length, so a short final batch gets its own buffer of
        // shape batch × 1 × window.
        const std::shared_ptr<MLMultiArray> input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batchSize) + "_" + std::to_string(windowSamples),
            {batchSize, 1, windowSamples}, MLMultiArrayDataType::float32);
        auto* rows = input->data<float>();
        // Starts at −1 so that no first window of a batch can match the contiguity test below.
        std::int64_t previousStart = -1;
        for (std::int64_t b = 0; b < batchSize; ++b) {
            const std::int64_t start = (first + b) * step;
            // Only consecutive overlapping windows take the shortcut. With a window of 10 and a
            // step of 4, kept is 6: samples 4–9 move to 0–5, 6–9 are zeroed, and 4 new samples are
            // read from start + 6.
            if (step < windowSamples && b > 0 && start == previousStart + step) {
                // Overlapping neighbour: keep the shared samples and read only the new step.
                const std::size_t kept = windowLength - stepLength;
                VectorRoutines::mmov(window.data() + stepLength, window.data(), kept);
                // Zeroes the tail first, so any part of the new step past the recording stays
                // silent.
                std::fill(window.begin() + static_cast<std::ptrdiff_t>(kept), window.end(), 0.0F);
                audioSource.copySamples(std::span<float>(window).subspan(kept), start + static_cast<std::int64_t>(kept),
                                        step);
            } else {
                std::fill(window.begin(), window.end(), 0.0F);
                // With a window of 30 starting at 90 of 100 samples, only 10 samples are copied
                // and the other 20 stay zero.
                audioSource.copySamples(window, start, std::min(totalSamples - start, windowSamples));
            }
            // Copies the finished window into row b of the model input.
            VectorRoutines::mmov(window.data(), rows + input->storageOffset(b * windowSamples), windowLength);
            previousStart = start;
        }
        windowsPrepared += batchSize;
        // The prepare time includes fetching the pooled buffer.
        const double batchPrepare = millisecondsSince(prepareStart);
        prepareMilliseconds += batchPrepare;

        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
        const Clock::time_point predictionStart = Clock::now();
        // The interval is ended on both the failure path and the success path, so a throwing
        // prediction does not leave it open.
        SignpostIntervalState interval = signposter_.beginInterval("Segmentation Model Prediction");
        std::shared_ptr<MLFeatureProvider> result;
        try {
            const ZeroCopyDiarizerFeatureProvider features({{audioInput, MLFeatureValue(input)}});
            result = segmentationModel.compatPrediction(features, MLPredictionOptions{});
        } catch (...) {
            signposter_.endInterval(interval);
            throw;
        }
        signposter_.endInterval(interval);
        const double batchPrediction = millisecondsSince(predictionStart);
        predictionMilliseconds += batchPrediction;
        logger_.debug("Segmentation batch " + std::to_string(first / maxWindowsPerBatch) + ": windows=" +
                      std::to_string(batchSize) + " prepare=" + NumberText::fixed(batchPrepare, 2) +
                      "ms prediction=" + NumberText::fixed(batchPrediction, 2) + "ms");

        // The scores keep the model's batch, frame and class counts, which the checks below test.
        const Scores scores = readScores(*result);
        // Fewer classes than the powerset cannot be read as one: such a model would pass for a
        // recording without speech.
        if (scores.classes < minimumClasses) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model returned " + std::to_string(scores.classes) + " classes; the powerset over " +
                std::to_string(speakers) + " speakers needs " + std::to_string(minimumClasses));
        }
        // Extra classes are only logged. They still shape the log-probabilities and statistics but
        // are left out of the speaker weights.
        if (scores.classes > static_cast<std::int64_t>(powersetSize)) {
            logger_.error("Segmentation model returned " + std::to_string(scores.classes) + " classes but only " +
                          std::to_string(powersetSize) + " powerset entries available");
        }
        const auto frames = static_cast<std::size_t>(scores.frames);
        const auto classes = static_cast<std::size_t>(scores.classes);
        // For example, a 10 s window scored at 500 frames gives frames of 0.02 s.
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(scores.frames);
        // Model rows past the requested batch are ignored, and missing rows produce no chunk.
        const std::int64_t decoded = std::min(batchSize, scores.batch);

        std::vector<float> probabilities(classes);
        for (std::int64_t b = 0; b < decoded; ++b) {
            SegmentationChunk chunk;
            // Taken from the running chunk count, so indices continue across batches.
            chunk.chunkIndex = output.numChunks;
            chunk.chunkOffsetSeconds = static_cast<double>((first + b) * step) / sampleRate;
            chunk.frameDuration = frameDuration;
            chunk.logProbs = FrameMatrix(frames, classes);
            chunk.speakerWeights = FrameMatrix(frames, speakers);
            for (std::size_t f = 0; f < frames; ++f) {
                // Row (b, f) of the flat batch × frames × classes layout.
                const float* x = scores.values.data() + (static_cast<std::size_t>(b) * frames + f) * classes;
                // Subtracting the maximum keeps exp from overflowing. Scores of 1000 and 999 give
                // a logSumExp of about 1000.313 and log-probabilities of −0.313 and −1.313. If the
                // scores are already log-probabilities, logSumExp is about 0 and they pass through
                // almost unchanged.
                float maximum = -std::numeric_limits<float>::infinity();
                for (std::size_t k = 0; k < classes; ++k) {
                    maximum = std::max(maximum, x[k]);
                }
                float sum = 0;
                for (std::size_t k = 0; k < classes; ++k) {
                    sum += std::exp(x[k] - maximum);
                }
                const float logSumExp = classes == 0 ? -std::numeric_limits<float>::infinity() : maximum + std::log(sum);

                const std::span<float> logProbs = chunk.logProbs[f];
                std::array<float, powersetSize> powersetProbabilities{};
                for (std::size_t k = 0; k < classes; ++k) {
                    logProbs[k] = x[k] - logSumExp;
                    probabilities[k] = std::exp(logProbs[k]);
                    if (k < powersetSize) {
                        powersetProbabilities[k] = probabilities[k];
                    }
                }

                const std::span<float> weights = chunk.speakerWeights[f];
                // A speaker's activity is the total probability of every class containing it; for
                // speaker 0 that is classes 1, 4, 5 and 7. The clamp catches rounding just above
                // 1.
                for (std::size_t s = 0; s < speakers; ++s) {
                    float activity = 0;
                    for (std::size_t c = 0; c < powersetSize; ++c) {
                        activity += speakerOfClass[s][c] * powersetProbabilities[c];
                    }
                    weights[s] = std::clamp(activity, 0.0F, 1.0F);
                    if (chunk.chunkIndex == 0 && weights[s] >= onset) {
                        ++statistics.firstChunkActive[s];
                    }
                }
                // Statistics get every class, including any past the powerset.
                statistics.add(probabilities, onset);
            }

            // An empty handler is skipped.
            if (chunkHandler && !handlerStopped) {
                handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
            }
            // The three vectors stay parallel: index c in each belongs to chunk c.
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            output.logProbs.push_back(std::move(chunk.logProbs));
            output.speakerWeights.push_back(std::move(chunk.speakerWeights));
            ++output.numChunks;
        }
        // Set again on every batch, so the last batch's frame count and duration are what the
        // output keeps.
        output.numFrames = scores.frames;
        output.frameDuration = frameDuration;
    }
    output.numSpeakers = localSpeakerCount;

    logger_.debug(statistics.describe());
    // At least one window always exists here, so the averages never divide by zero.
    const auto windows = static_cast<double>(windowsPrepared);
    const std::string timings =
        "Segmentation timings: windows=" + std::to_string(windowsPrepared) +
        " prepareTotal=" + NumberText::fixed(prepareMilliseconds, 2) +
        "ms (perWindow=" + NumberText::fixed(prepareMilliseconds / windows, 4) +
        "ms) predictionTotal=" + NumberText::fixed(predictionMilliseconds, 2) +
        "ms (perWindow=" + NumberText::fixed(predictionMilliseconds / windows, 4) + "ms)";
    logger_.debug(timings);
    OfflineDiagnostics::writeProfilingLine(timings);
    return output;
}

}  // namespace Tervane
