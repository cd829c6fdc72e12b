/*
 * Runs one offline diarization over a recording, from model loading to timed, labelled speaker
 * segments. Models are loaded once and prewarmed; a failed load clears the cached repository
 * folder and is tried exactly once more. `process` runs segmentation and embedding extraction on
 * two threads linked by a channel, with the producer feeding chunks to the consumer as they are
 * made. It then clusters the finite embeddings with AHC and refines them with VBx, and assigns
 * every embedding to its nearest centroid by cosine similarity. Those assignments go into a
 * chunk-by-local-speaker table for reconstruction and can also be written to a JSON export.
 */
#include <Tervane/Platform/FileReplacement.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>

#include <Tervane/Audio/StreamingAudioSourceFactory.hpp>
#include <Tervane/Diarizer/Offline/AHCClustering.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiagnostics.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineEmbeddingExtractor.hpp>
#include <Tervane/Diarizer/Offline/OfflineReconstruction.hpp>
#include <Tervane/Diarizer/Offline/OfflineSegmentationProcessor.hpp>
#include <Tervane/Diarizer/Offline/PLDATransform.hpp>
#include <Tervane/Platform/AsyncChannel.hpp>
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Platform/MLFeatureProvider.hpp>
#include <Tervane/Platform/MLMultiArray.hpp>
#include <Tervane/Shared/ElapsedTime.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace Tervane {

namespace {

using Clock = std::chrono::steady_clock;

/// The repository folder a forced or fallback reload clears.
constexpr const char* cachedRepositoryFolder = "speaker-diarization-coreml";
// A VBx speaker whose prior is at or below this value, or is NaN, gets no centroid in
// `computeCentroids`.
constexpr double minimumPrior = 1e-7;

std::string describe(const std::exception& failure) {
    return failure.what();
}

// True for an empty vector, because `all_of` over no elements holds.
bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

bool allFinite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

/// The caller's samples, read in place: an hour of audio is a quarter of a gigabyte, and the
/// pipeline only ever reads it during the one call.
class BorrowedAudioSampleSource final : public StreamingAudioSampleSource {
public:
    // Only the view is stored, so the caller's buffer must stay alive and unchanged for the whole
    // `process` call.
    explicit BorrowedAudioSampleSource(std::span<const float> samples) : samples_(samples) {}

    [[nodiscard]] std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        copyRange(samples_, destination, offset, count);
    }

private:
    std::span<const float> samples_;
};

/// Keeps every embedding's span inside the recording: the last window is zero-padded, and a
/// local speaker's activity can run on into the padding.
void clipToRecording(std::vector<TimedEmbedding>& embeddings, std::optional<double> recordingSeconds) {
    // No duration, a negative duration or a NaN duration leaves every span as it is; `!(x >= 0)`
    // is what catches NaN.
    if (!recordingSeconds || !(*recordingSeconds >= 0)) {
        return;
    }
    for (TimedEmbedding& embedding : embeddings) {
        // Example: with a 65.3 s recording, an embedding spanning 60–70 s becomes 60–65.3 s. The
        // start is clamped as well, so a span that begins past the end collapses to zero length at
        // the end.
        embedding.startTime = std::min(embedding.startTime, *recordingSeconds);
        embedding.endTime = std::min(embedding.endTime, *recordingSeconds);
    }
}

// Rethrowing is the only way to test the type held by an `exception_ptr`. It tells whether
// segmentation stopped only because the embedding side asked it to.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A row shorter than `dimension` adds only its prefix but still counts in the divisor. Example:
// rows [1,2] and [3] with dimension 2 give [2,1]. No rows give a zero vector.
std::vector<double> meanOf(const std::vector<const std::vector<double>*>& rows, std::size_t dimension) {
    std::vector<double> mean(dimension, 0.0);
    for (const std::vector<double>* row : rows) {
        for (std::size_t j = 0; j < dimension && j < row->size(); ++j) {
            mean[j] += (*row)[j];
        }
    }
    if (!rows.empty()) {
        for (double& value : mean) {
            value /= static_cast<double>(rows.size());
        }
    }
    return mean;
}

}  // namespace

// `models_` stays empty until `initialize` or `prepareModels` fills it.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : config_(std::move(config)), signposter_(OfflineDiagnostics::makeSignposter()) {}

// Installs the models without prewarming them. A later `prepareModels` then returns early unless a
// reload is forced.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// MARK: - Model preparation

void OfflineDiarizerManager::purgeCachedRepository(const std::filesystem::path& directory,
                                                   const std::string& warningPrefix) const {
    // The `error_code` overloads make a removal failure a logged warning instead of an exception,
    // and a missing folder is simply left alone.
    const std::filesystem::path folder = directory / cachedRepositoryFolder;
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return;
    }
    std::filesystem::remove_all(folder, error);
    if (error) {
        logger_.warning(warningPrefix + FileError("remove", folder, error.value()).description());
    }
}

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::optional<MLModelConfiguration>& /*configuration*/,
                                           bool forceRedownload) {
    // Models that are already present and not forced to reload are neither loaded again nor
    // prewarmed.
    if (models_ && !forceRedownload) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const std::filesystem::path root =
        (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    // A forced reload purges the folder before the first attempt, so that attempt cannot reuse
    // what the folder already held.
    if (forceRedownload) {
        purgeCachedRepository(root, "Failed to purge diarizer cache during forced reload: ");
    }

    // Any `std::exception` from the first attempt is logged and swallowed so that the fallback can
    // run.
    try {
        models_ = OfflineDiarizerModels::load(root);
        logger_.info("Offline diarizer models initialized");
        prewarmModelsIfNeeded();
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (const std::exception& failure) {
        logger_.error("Initial offline diarizer model load failed: " + describe(failure));
    }

    logger_.info("Attempting fallback download and compilation");
    const Clock::time_point fallbackStart = Clock::now();
    // The fallback purges without condition, so the second load cannot reuse anything the first
    // one found in that folder.
    purgeCachedRepository(root, "Failed to remove cached diarizer repo before fallback: ");
    try {
        models_ = OfflineDiarizerModels::load(root);
    } catch (const std::exception& failure) {
        logger_.error("Fallback offline diarizer model load failed: " + describe(failure));
        // A second failure reaches the caller. `models_` keeps whatever it held before, because
        // the assignment never happened.
        throw;
    }
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded();
    logger_.info("Fallback download + compile completed in " + NumberText::fixed(secondsSince(fallbackStart), 2) +
                 "s at " + root.string());
}

// Prewarming can never fail the caller: each helper catches its own failure and logs it at debug
// level.
void OfflineDiarizerManager::prewarmModelsIfNeeded() const {
    if (!models_) {
        return;
    }
    prewarmSegmentationModel(*models_);
    prewarmEmbeddingStack(*models_);
}

void OfflineDiarizerManager::prewarmSegmentationModel(const OfflineDiarizerModels& models) const {
    const Clock::time_point start = Clock::now();
    try {
        if (!models.segmentationModel()) {
            throw OfflineDiarizationError::modelNotLoaded("segmentation");
        }
        // One window shaped [1, 1, samplesPerWindow] (160000 samples with the presets) is fed once
        // as "audio", and the prediction is thrown away.
        const std::shared_ptr<MLMultiArray> audio =
            MLMultiArray::make({1, 1, config_.samplesPerWindow()}, MLMultiArrayDataType::float32);
        const MLDictionaryFeatureProvider input({{"audio", MLFeatureValue(audio)}});
        (void)models.segmentationModel()->prediction(input);
        logger_.debug("Segmentation model prewarmed in " + NumberText::fixed(secondsSince(start), 3) + "s");
    } catch (const std::exception& failure) {
        logger_.debug("Segmentation prewarm skipped: " + describe(failure));
    }
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const Clock::time_point start = Clock::now();
    try {
        // Builds the same PLDA-and-extractor stack that `process` uses, so every model in the
        // chain runs once.
        const PLDATransform plda(models.pldaRhoModel(), models.pldaPsi());
        const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(), plda, config_);
        SegmentationOutput segmentation;
        // Gives a fake segmentation of one chunk, one frame and one speaker at full weight, which
        // is the smallest input that still reaches extraction.
        segmentation.logProbs = {{{0.0F}}};
        segmentation.speakerWeights = {{{1.0F}}};
        segmentation.numChunks = 1;
        segmentation.numFrames = 1;
        segmentation.numSpeakers = 1;
        segmentation.chunkOffsets = {0.0};
        // Floored at 1 ms so that a zero or negative window duration cannot yield a zero frame
        // duration.
        segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        // A negative window size is clamped to 0 before the cast to `size_t`, which would
        // otherwise wrap it to a huge size.
        const std::vector<float> silence(static_cast<std::size_t>(std::max<std::int64_t>(config_.samplesPerWindow(), 0)),
                                         0.0F);
        (void)extractor.extractEmbeddings(silence, segmentation);
        logger_.debug("Embedding stack prewarmed in " + NumberText::fixed(secondsSince(start), 3) + "s");
    } catch (const std::exception& failure) {
        logger_.debug("Embedding prewarm skipped: " + describe(failure));
    }
}

// Throws when neither `initialize` nor `prepareModels` has stored any models.
const OfflineDiarizerModels& OfflineDiarizerManager::requireModels() const {
    if (!models_) {
        throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    }
    return *models_;
}

// MARK: - Runs

DiarizationResult OfflineDiarizerManager::process(std::span<const float> audio, const ProgressCallback& progress) {
    // The audio is already in memory, so the loading time is reported as 0.
    return process(BorrowedAudioSampleSource(audio), 0, progress);
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
    return process(std::span<const float>(audio));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file) {
    const StreamingAudioSourceFactory factory;
    const StreamingAudioSourceFactory::DiskBackedSource loaded =
        factory.makeDiskBackedSource(file, static_cast<double>(config_.segmentation.sampleRate));
    try {
        DiarizationResult result = process(loaded.source, loaded.loadDuration);
        // `cleanup` runs on both the success path and the failure path, and the failure is
        // rethrown unchanged.
        loaded.source.cleanup();
        return result;
    } catch (...) {
        loaded.source.cleanup();
        throw;
    }
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progress) {
    // Validation comes before any model loading, so a bad configuration fails without touching the
    // disk.
    config_.validate();
    if (!models_) {
        prepareModels();
    }
    const OfflineDiarizerModels models = requireModels();  // copies share the models
    // The four models both threads need are checked here. A missing one would otherwise fail only
    // once the threads were running.
    if (!models.segmentationModel() || !models.fbankModel() || !models.embeddingModel() || !models.pldaRhoModel()) {
        throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    }
    const Clock::time_point runStart = Clock::now();

    // Segmentation produces chunks, embedding extraction consumes them as they come; the
    // channel never makes the producer wait. Both sides only read the source.
    AsyncChannel<SegmentationChunk> chunks;
    SegmentationOutput segmentation;
    double segmentationSeconds = 0;
    std::exception_ptr segmentationFailure;
    std::vector<TimedEmbedding> embeddings;
    double embeddingSeconds = 0;
    std::exception_ptr embeddingFailure;

    std::jthread segmentationTask([&](std::stop_token stopToken) {
        const Clock::time_point start = Clock::now();
        try {
            const OfflineSegmentationProcessor processor;
            // Every window start below the end of the recording is one chunk.
            const std::int64_t windowTotal =
                std::max<std::int64_t>(0, (audioSource.sampleCount() - 1) / config_.samplesPerStep() + 1);
            const SegmentationChunkHandler handler = [&chunks, &progress, windowTotal](const SegmentationChunk& chunk) {
                if (progress) {
                    // Runs on the segmentation thread. The count is clamped so that progress never
                    // exceeds the total, e.g. chunk index 40 reports 33 of 33.
                    progress(std::min(chunk.chunkIndex + 1, windowTotal), windowTotal);
                }
                // A terminated channel means the consumer has failed, so the processor is told to
                // stop instead of segmenting on.
                return chunks.yield(chunk) == AsyncChannel<SegmentationChunk>::YieldResult::terminated
                           ? SegmentationChunkContinuation::stop
                           : SegmentationChunkContinuation::proceed;
            };
            segmentation = processor.process(audioSource, *models.segmentationModel(), config_, handler, stopToken);
            segmentationSeconds = secondsSince(start);
            // Finishing without an error ends the consumer's stream normally. On failure, the
            // error goes to the consumer through the channel instead.
            chunks.finish();
        } catch (...) {
            segmentationFailure = std::current_exception();
            chunks.finish(segmentationFailure);
        }
    });
    std::jthread embeddingTask([&](std::stop_token stopToken) {
        try {
            const PLDATransform plda(models.pldaRhoModel(), models.pldaPsi());
            const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(), plda, config_);
            const Clock::time_point start = Clock::now();
            // The extractor pulls chunks until the channel is finished, so this call lasts as long
            // as segmentation does.
            embeddings = extractor.extractEmbeddings(audioSource, chunks, stopToken);
            embeddingSeconds = secondsSince(start);
        } catch (...) {
            embeddingFailure = std::current_exception();
            // Nobody takes chunks any more: stop the producer instead of segmenting for nothing.
            chunks.finish(embeddingFailure);
            // `segmentationTask` is declared earlier and is captured by reference, so it is still
            // alive here. The request reaches the processor through its stop token.
            segmentationTask.request_stop();
        }
    });

    // Segmentation is joined first. If it failed, the consumer is also asked to stop rather than
    // wait on a channel that will bring nothing more.
    segmentationTask.join();
    if (segmentationFailure) {
        embeddingTask.request_stop();
    }
    embeddingTask.join();
    // The segmentation error wins, unless it is a cancellation caused by an embedding failure.
    // Example: extraction throws and requests a stop, and segmentation then throws
    // `CancellationError`; the extraction error is rethrown as the real cause.
    if (segmentationFailure && !(embeddingFailure && isCancellation(segmentationFailure))) {
        std::rethrow_exception(segmentationFailure);
    }
    if (embeddingFailure) {
        std::rethrow_exception(embeddingFailure);
    }

    logger_.debug("Segmentation completed in " + NumberText::shortest(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  NumberText::shortest(embeddingSeconds) + "s (async)");
    // Only a total lack of embeddings counts as no speech. Embeddings that are all non-finite
    // still go on to clustering.
    if (embeddings.empty()) {
        throw OfflineDiarizationError::noSpeechDetected();
    }
    // Clipping happens before clustering and export, so exported times are already clipped.
    clipToRecording(embeddings, segmentation.recordingDurationSeconds);

    ClusteringOutcome outcome = clusterAndReconstruct(segmentation, embeddings);
    if (config_.exportConfig.embeddingsPath) {
        exportEmbeddings(embeddings, outcome.assignments, *config_.exportConfig.embeddingsPath);
    }

    const double totalSeconds = secondsSince(runStart);
    // The two stage timers overlap because those stages run concurrently, so their sum can exceed
    // the wall time. The remainder is therefore floored at 0.
    const double postProcessingSeconds =
        std::max(0.0, totalSeconds - segmentationSeconds - embeddingSeconds - outcome.clusteringSeconds);
    DiarizationResult result;
    result.segments = std::move(outcome.segments);
    result.speakerDatabase = std::move(outcome.speakerDatabase);
    result.timings = PipelineTimings(models.compilationDuration(), audioLoadingSeconds, segmentationSeconds,
                                     embeddingSeconds, outcome.clusteringSeconds, postProcessingSeconds);
    return result;
}

OfflineDiarizerManager::ClusteringOutcome OfflineDiarizerManager::clusterAndReconstruct(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings) const {
    const OfflineDiarizerModels& models = requireModels();
    const PLDATransform vbxTransform(models.pldaRhoModel(), models.pldaPsi());

    const Clock::time_point clusteringStart = Clock::now();
    SignpostIntervalState clusteringInterval = signposter_.beginInterval("Speaker Clustering");
    std::vector<std::vector<double>> features;
    std::vector<std::vector<double>> rho;
    features.reserve(embeddings.size());
    rho.reserve(embeddings.size());
    for (const TimedEmbedding& embedding : embeddings) {
        // The float embeddings are widened to double for clustering and assignment.
        features.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rho.push_back(embedding.rho128);
    }

    // The training set is the indices of finite embeddings, or all of them when none is finite.
    const std::vector<std::size_t> training = selectTrainingEmbeddings(embeddings);
    std::vector<std::vector<double>> trainingFeatures;
    std::vector<std::vector<double>> trainingRho;
    trainingFeatures.reserve(training.size());
    trainingRho.reserve(training.size());
    for (const std::size_t index : training) {
        trainingFeatures.push_back(features[index]);
        trainingRho.push_back(rho[index]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(embeddings.size()) +
                  " embeddings (NaN filtered)");

    const OfflineDiarizerConfig::SpeakerCount& speakers = config_.speakers;
    std::vector<int> labels;
    // One embedding is labelled 0 without running AHC. With none, `labels` stays empty and VBx is
    // skipped.
    if (trainingFeatures.size() == 1) {
        labels = {0};
    } else if (trainingFeatures.size() > 1) {
        labels = speakers.isSet() ? AHCClustering().cluster(trainingFeatures, config_.clustering.threshold,
                                                            speakers.lowerBound(), speakers.upperBound())
                                  : AHCClustering().cluster(trainingFeatures, config_.clustering.threshold);
    }
    VBxOutput vbx;
    if (!trainingRho.empty() && !labels.empty()) {
        // The labels index the training subset, in step with `trainingRho`. VBx starts from them
        // and refines them.
        vbx = VBxClustering(config_, vbxTransform).refine(trainingRho, labels);
    }

    ClusteringOutcome outcome;
    // VBx responsibilities are used when VBx produced any. Otherwise the centroids are the means
    // of the AHC labels.
    outcome.centroids = computeCentroids(trainingFeatures, vbx, labels).centroids;
    if (speakers.isSet() && !labels.empty()) {
        // VBx may empty clusters the hinted count asked for: then the cut's own clusters stand.
        const auto count = static_cast<std::int64_t>(outcome.centroids.size());
        // Example: two speakers requested, but VBx keeps a single prior above `minimumPrior`. The
        // count is 1, so the centroids of the AHC labels replace it.
        if (count < speakers.lowerBound() || count > speakers.upperBound()) {
            const Centroids fromLabels = computeCentroidsFromClusters(trainingFeatures, labels);
            if (!fromLabels.centroids.empty()) {
                outcome.centroids = fromLabels.centroids;
            }
        }
    }
    // Happens when the labels do not line up with the features. A single mean centroid then puts
    // every embedding in cluster 0.
    if (outcome.centroids.empty()) {
        outcome.centroids = computeFallbackCentroids(features);
    }
    // Every embedding is assigned, including the non-finite ones left out of training. The indices
    // are centroid positions, not AHC or VBx labels.
    outcome.assignments = assignEmbeddings(features, outcome.centroids);
    const std::vector<std::vector<int>> hardClusters =
        buildChunkAssignments(segmentation, embeddings, outcome.assignments, outcome.centroids.size());
    // Clustering time ends here, so reconstruction is not counted in it.
    outcome.clusteringSeconds = secondsSince(clusteringStart);
    signposter_.endInterval(clusteringInterval);

    if (outcome.assignments.empty()) {
        logger_.debug("Clustering completed in " + NumberText::shortest(outcome.clusteringSeconds) +
                      "s with no assignments");
    } else {
        // `std::map` keeps the clusters in ascending order, so the log reads like "[0: 12, 1: 5]".
        std::map<int, std::size_t> histogram;
        for (const int cluster : outcome.assignments) {
            ++histogram[cluster];
        }
        std::string text;
        for (const auto& [cluster, count] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(cluster) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + NumberText::shortest(outcome.clusteringSeconds) + "s with " +
                      std::to_string(outcome.centroids.size()) + " centroids (assignment histogram: [" + text + "])");
    }

    SignpostIntervalState reconstructionInterval = signposter_.beginInterval("Segment Reconstruction");
    const OfflineReconstruction reconstruction(config_);
    outcome.segments = reconstruction.buildSegments(segmentation, hardClusters, outcome.centroids);
    outcome.speakerDatabase = reconstruction.buildSpeakerDatabase(outcome.segments);
    signposter_.endInterval(reconstructionInterval);
    return outcome;
}

// MARK: - Clustering steps

std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    // Holds indices into `timedEmbeddings`, in ascending order.
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (allFinite(timedEmbeddings[i].embedding256)) {
            indices.push_back(i);
        }
    }
    // Reached only when every vector holds a NaN or an infinity.
    if (indices.empty()) {
        // Better some clustering on damaged vectors than none at all.
        for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
            indices.push_back(i);
        }
    }
    return indices;
}

OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int>& initialClusters) {
    if (trainingEmbeddings.empty()) {
        return {};
    }
    // The VBx path needs both per-embedding responsibilities (`gamma`) and per-speaker priors
    // (`pi`).
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t dimension = trainingEmbeddings.front().size();
        // Only rows present in both the embeddings and `gamma` are used.
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        Centroids result;
        // Each kept speaker's centroid is the gamma-weighted mean of the embeddings. Example:
        // weights 0.25 and 0.75 on [0,4] and [4,0] give [3,1].
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // Written as `!(>)` so that a NaN prior is dropped too.
            if (!(vbxOutput.pi[k] > minimumPrior)) {
                continue;
            }
            std::vector<double> centroid(dimension, 0.0);
            double weight = 0;
            for (std::size_t n = 0; n < rows; ++n) {
                const double g = k < vbxOutput.gamma[n].size() ? vbxOutput.gamma[n][k] : 0.0;
                // Non-positive and NaN responsibilities add nothing to the centroid.
                if (!(g > 0)) {
                    continue;
                }
                const std::vector<double>& x = trainingEmbeddings[n];
                for (std::size_t j = 0; j < dimension && j < x.size(); ++j) {
                    centroid[j] += g * x[j];
                }
                weight += g;
            }
            if (weight > 0) {
                for (double& value : centroid) {
                    value /= weight;
                }
            } else {
                // With no weight the centroid is a zero vector. `normalize` leaves it unchanged,
                // and it scores 0 against every embedding.
                std::fill(centroid.begin(), centroid.end(), 0.0);
            }
            // Maps the VBx speaker index to a dense centroid position. Example: priors [0.6, 1e-9,
            // 0.4] give centroids 0 and 1, mapped as {0:0, 2:1}.
            result.clusterToCentroid[static_cast<int>(k)] = result.centroids.size();
            result.centroids.push_back(std::move(centroid));
        }
        if (!result.centroids.empty()) {
            return result;
        }
    }
    // Used when VBx did not run or when every speaker was dropped.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters) {
    // Labels that do not match the embeddings one for one give no centroids, which leaves the
    // choice to the caller.
    if (embeddings.empty() || clusters.size() != embeddings.size()) {
        return {};
    }
    // The map orders labels ascending, so centroid order is label order. Example: labels [2,0,2]
    // give centroid 0 for label 0 and centroid 1 for label 2.
    std::map<int, std::vector<const std::vector<double>*>> members;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        members[clusters[i]].push_back(&embeddings[i]);
    }
    Centroids result;
    for (const auto& [label, rows] : members) {
        result.clusterToCentroid[label] = result.centroids.size();
        // `rows.front()` exists because every map entry was created by pushing one member. That
        // first member sets the dimension.
        result.centroids.push_back(meanOf(rows, rows.front()->size()));
    }
    return result;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) {
        return {};
    }
    std::vector<const std::vector<double>*> rows;
    rows.reserve(embeddings.size());
    for (const std::vector<double>& embedding : embeddings) {
        rows.push_back(&embedding);
    }
    // One centroid, so `assignEmbeddings` gives every embedding cluster 0.
    return {meanOf(rows, embeddings.front().size())};
}

std::vector<double> OfflineDiarizerManager::normalize(const std::vector<double>& vector) {
    double squaredNorm = 0;
    for (const double value : vector) {
        squaredNorm += value * value;
    }
    // An empty vector, a zero vector or a NaN norm is returned unchanged rather than divided.
    if (vector.empty() || !(squaredNorm > 0)) {
        return vector;
    }
    const double norm = std::sqrt(squaredNorm);
    std::vector<double> result(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) {
        result[i] = vector[i] / norm;
    }
    return result;
}

std::vector<int> OfflineDiarizerManager::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                          const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) {
        return {};
    }
    if (centroids.empty()) {
        return std::vector<int>(embeddingFeatures.size(), 0);
    }
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const std::vector<double>& centroid : centroids) {
        units.push_back(normalize(centroid));
    }
    std::vector<int> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const std::vector<double>& features : embeddingFeatures) {
        const std::vector<double> unit = normalize(features);
        // Starting at −∞ lets the first real similarity win. The strict `>` keeps the lower index
        // on ties, and index 0 when every similarity is NaN.
        double best = -std::numeric_limits<double>::infinity();
        int bestIndex = 0;
        for (std::size_t c = 0; c < units.size(); ++c) {
            double similarity = 0;
            // A centroid whose length differs from the embedding's scores 0.
            if (units[c].size() == unit.size()) {
                for (std::size_t j = 0; j < unit.size(); ++j) {
                    similarity += unit[j] * units[c][j];
                }
            }
            if (similarity > best) {  // NaN never wins
                best = similarity;
                bestIndex = static_cast<int>(c);
            }
        }
        assignments.push_back(bestIndex);
    }
    return assignments;
}

std::vector<std::vector<int>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, std::size_t clusterCount) {
    const auto chunkCount = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto speakerCount = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    // −2 marks a chunk/speaker slot that no embedding filled.
    std::vector<std::vector<int>> table(chunkCount, std::vector<int>(speakerCount, -2));
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const TimedEmbedding& embedding = timedEmbeddings[i];
        const int cluster = assignments[i];
        // An out-of-range chunk, speaker or cluster is skipped. A later embedding for the same
        // slot overwrites an earlier one.
        if (embedding.chunkIndex < 0 || static_cast<std::size_t>(embedding.chunkIndex) >= chunkCount ||
            embedding.speakerIndex < 0 || static_cast<std::size_t>(embedding.speakerIndex) >= speakerCount ||
            cluster < 0 || static_cast<std::size_t>(cluster) >= clusterCount) {
            continue;
        }
        table[static_cast<std::size_t>(embedding.chunkIndex)][static_cast<std::size_t>(embedding.speakerIndex)] =
            cluster;
    }
    return table;
}

// MARK: - Export

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments,
                                              const std::filesystem::path& path) const {
    // `ordered_json` keeps the keys in the order they are written below.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& embedding = embeddings[i];
        // JSON has no text for NaN or infinity; writing null would pass off damage as data.
        if (!std::isfinite(embedding.startTime) || !std::isfinite(embedding.endTime) ||
            !allFinite(embedding.embedding256) || !allFinite(embedding.rho128)) {
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(i) +
                                                        " holds a value that is not a finite number");
        }
        nlohmann::ordered_json record;
        record["chunkIndex"] = embedding.chunkIndex;
        record["speakerIndex"] = embedding.speakerIndex;
        record["startFrame"] = embedding.startFrame;
        record["endFrame"] = embedding.endFrame;
        record["startTime"] = embedding.startTime;
        record["endTime"] = embedding.endTime;
        record["embedding256"] = embedding.embedding256;
        record["rho128"] = embedding.rho128;
        // An embedding without an assignment gets −1.
        record["cluster"] = i < assignments.size() ? assignments[i] : -1;
        records.push_back(std::move(record));
    }
    // The whole array is built first and then written with a single call.
    replaceFileContents(path, records.dump());
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path.string());
}

}  // namespace Tervane
