/*
 * Runs chunked diarization over an in-memory sample buffer, keeping speaker identities in a
 * SpeakerManager that outlives each call. chunkGeometry turns the configured seconds into a chunk
 * length and a step. performCompleteDiarization walks the chunks, and
 * processChunkWithSpeakerTracking segments each zero-padded chunk, masks out overlapped frames,
 * extracts embeddings and assigns them to speakers. createTimedSegments then turns each assigned
 * speaker's speech runs into timed segments. initialize must come before any diarization; cleanup
 * drops the models but keeps the speaker state.
 */
#include <Tervane/Diarizer/Online/DiarizerManager.hpp>

#include <Tervane/Diarizer/Offline/VDSPOperations.hpp>
#include <Tervane/Diarizer/Online/DiarizerError.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Shared/ElapsedTime.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

namespace Tervane {

namespace {

using Clock = std::chrono::steady_clock;

/// Speech duration the database is told per active frame.
constexpr float frameSeconds = static_cast<float>(SlidingWindow::frameStep);

/// Chunk length and the distance between chunk starts, in samples.
struct ChunkGeometry {
    std::int64_t chunkSize = 0;
    std::int64_t step = 0;
};

/// The geometry `config` gives at `sampleRate`, for a recording of `sampleCount` samples.
/// Refuses what would give chunks the models cannot take or no progress from chunk to chunk.
ChunkGeometry chunkGeometry(const DiarizerConfig& config, int sampleRate, std::int64_t sampleCount) {
    if (sampleRate <= 0) {
        throw DiarizerError::processingFailed("Sample rate must be positive, got " + std::to_string(sampleRate));
    }
    if (!std::isfinite(config.chunkDuration) || !std::isfinite(config.chunkOverlap)) {
        throw DiarizerError::processingFailed("Chunk duration and overlap must be finite, got " +
                                              NumberText::shortest(config.chunkDuration) + "s and " +
                                              NumberText::shortest(config.chunkOverlap) + "s");
    }
    // Whole seconds, halves away from zero; in double so that no product can overflow.
    const double rate = sampleRate;
    // Durations are rounded to whole seconds before scaling, so 10.4 s at 16000 Hz gives 160000
    // samples and 2.5 s rounds to 3 s.
    const double chunkSize = rate * std::round(static_cast<double>(config.chunkDuration));
    const double overlap = rate * std::round(static_cast<double>(config.chunkOverlap));
    const auto window = static_cast<double>(SegmentationProcessor::modelWindowSamples);
    // A chunk must fit the segmentation model's input window.
    if (chunkSize < 1 || chunkSize > window) {
        throw DiarizerError::processingFailed(
            "Chunk size must be 1 to " + std::to_string(SegmentationProcessor::modelWindowSamples) +
            " samples, got " + NumberText::shortest(chunkSize) + " (" + NumberText::shortest(config.chunkDuration) +
            "s at " + std::to_string(sampleRate) + " Hz)");
    }
    const double step = chunkSize - overlap;
    // A step below one sample means the overlap is as long as the chunk, so the loop would never
    // advance.
    if (step < 1) {
        throw DiarizerError::processingFailed("Chunk overlap must be shorter than the chunk, got " +
                                              NumberText::shortest(config.chunkOverlap) + "s overlap for " +
                                              NumberText::shortest(config.chunkDuration) + "s chunks");
    }
    ChunkGeometry geometry;
    geometry.chunkSize = static_cast<std::int64_t>(chunkSize);
    // A step past the end means one chunk; capping it keeps the offsets from overflowing.
    geometry.step = step >= static_cast<double>(sampleCount) ? std::max<std::int64_t>(sampleCount, 1)
                                                             : static_cast<std::int64_t>(step);
    return geometry;
}

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      speakerManager_(std::make_shared<SpeakerManager>(1.2F * config.clusteringThreshold,
                                                       0.8F * config.clusteringThreshold, config.minSpeechDuration,
                                                       config.minEmbeddingUpdateDuration)) {}

// The extractor is built from the parameter before it is moved into models_.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel());
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// The speaker manager is kept, so speakers found so far remain known after a later initialize.
void DiarizerManager::cleanup() {
    models_.reset();
    embeddingExtractor_.reset();
    logger_.info("Diarization resources cleaned up");
}

// Null until initialize has stored models.
std::shared_ptr<MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel() : nullptr;
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
    speakerManager_->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// atTime shifts every segment time, so several calls can place their results on one timeline.
DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime) {
    if (!models_ || !models_->segmentationModel()) {
        throw DiarizerError::notInitialized();
    }
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    const ChunkGeometry geometry = chunkGeometry(config_, sampleRate, sampleCount);
    // Reused for every chunk; at least one element long.
    std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<std::int64_t>(1, geometry.chunkSize)));

    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings totals;
    // With 400000 samples and a chunk and step of 160000, the offsets are 0, 160000 and 320000.
    // The last chunk holds 80000 samples and is padded later.
    for (std::int64_t offset = 0; offset < sampleCount; offset += geometry.step) {
        const std::int64_t end = std::min(offset + geometry.chunkSize, sampleCount);
        const double chunkOffset = atTime + static_cast<double>(offset) / static_cast<double>(sampleRate);
        ChunkResult chunk = processChunkWithSpeakerTracking(
            samples.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset)), chunkOffset,
            chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                        std::make_move_iterator(chunk.segments.end()));
        totals.segmentationTime += chunk.timings.segmentationTime;
        totals.embeddingTime += chunk.timings.embeddingTime;
        totals.clusteringTime += chunk.timings.clusteringTime;
    }

    const Clock::time_point assemblyStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(segments);
    // Outside debug mode only the segments are returned; the accumulated timings go unused.
    if (!config_.debugMode) {
        return result;
    }
    // Only in debug mode does the result get each speaker's current embedding.
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_->getAllSpeakers()) {
        database.emplace(id, speaker->currentEmbedding());
    }
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration(), 0, totals.segmentationTime,
                                     totals.embeddingTime, totals.clusteringTime, secondsSince(assemblyStart));
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              std::vector<float>& chunkBuffer) {
    ChunkResult result;
    // Zeroing first pads a short final chunk with silence for the model.
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0F);
    // Embeddings are taken from this unpadded audio, while segmentation sees the padded buffer.
    const std::span<const float> audio = chunk.first(std::min(chunk.size(), chunkBuffer.size()));
    std::copy(audio.begin(), audio.end(), chunkBuffer.begin());

    Clock::time_point stageStart = Clock::now();
    const std::vector<std::vector<float>> activity = segmentationProcessor_.getSegments(
        chunkBuffer, *models_->segmentationModel(), SegmentationProcessor::modelWindowSamples);
    result.timings.segmentationTime = secondsSince(stageStart);

    stageStart = Clock::now();
    // This check comes after segmentation, so a missing embedding model is reported only after the
    // segmentation stage has run.
    if (!embeddingExtractor_ || !embeddingExtractor_->embeddingModel()) {
        throw DiarizerError::notInitialized();
    }
    const auto frames = activity.size();
    const auto speakers = static_cast<std::size_t>(SegmentationProcessor::localSpeakerCount);
    // Overlapped frames would mix voices into an embedding, so masks leave them out.
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0F));
    for (std::size_t f = 0; f < frames; ++f) {
        // Frames where two or more speakers are above zero keep all-zero masks.
        const auto active = std::count_if(activity[f].begin(), activity[f].end(), [](float v) { return v > 0; });
        if (active >= 2) {
            continue;
        }
        for (std::size_t s = 0; s < speakers && s < activity[f].size(); ++s) {
            masks[s][f] = activity[f][s];
        }
    }
    const std::vector<std::vector<float>> embeddings =
        embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    result.timings.embeddingTime = secondsSince(stageStart);

    stageStart = Clock::now();
    // Sums each speaker's activity over all frames, overlapped ones included; it serves as both a
    // frame count and the speech duration.
    std::vector<float> activities(speakers, 0.0F);
    for (const std::vector<float>& frame : activity) {
        for (std::size_t s = 0; s < speakers && s < frame.size(); ++s) {
            activities[s] += frame[s];
        }
    }
    std::vector<std::string> speakerIds(speakers);
    for (std::size_t s = 0; s < speakers && s < embeddings.size(); ++s) {
        // Skipped speakers keep an empty id, which createTimedSegments uses to leave them out.
        if (activities[s] <= config_.minActiveFramesCount || !audioValidation_.validateEmbedding(embeddings[s])) {
            continue;
        }
        if (embeddings[s].size() != static_cast<std::size_t>(EmbeddingExtractor::embeddingSize)) {
            logger_.error("Invalid embedding size: " + std::to_string(embeddings[s].size()));
            continue;
        }
        const std::vector<float> normalized = VDSPOperations::l2Normalize(embeddings[s]);
        // The speech duration is the summed activity times the frame step in seconds.
        const std::shared_ptr<Speaker> speaker = speakerManager_->assignSpeaker(
            normalized, activities[s] * frameSeconds, 1.0F, speakerManager_->speakerThreshold());
        if (speaker) {
            speakerIds[s] = speaker->id();
        }
    }
    result.timings.clusteringTime = secondsSince(stageStart);

    result.segments =
        createTimedSegments(activity, SlidingWindow{chunkOffset}, embeddings, speakerIds, activities);
    return result;
}

// Each run of speech frames for an assigned speaker becomes one segment, and the segments come
// back sorted by start time.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const std::vector<std::vector<float>>& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    const std::size_t frames = binarizedSegments.size();
    // Above 0.3 is speech and 0.15 or below is not. A value in between counts only when another
    // speaker exceeds 0.3 in the same frame, so 0.2 next to 0.5 is speech but 0.2 alone is not.
    const auto isSpeech = [&](std::size_t f, std::size_t s) {
        const std::vector<float>& frame = binarizedSegments[f];
        if (s >= frame.size()) {
            return false;
        }
        if (frame[s] > 0.3F) {
            return true;
        }
        if (frame[s] <= 0.15F) {
            return false;
        }
        for (std::size_t other = 0; other < frame.size(); ++other) {
            if (other != s && frame[other] > 0.3F) {
                return true;
            }
        }
        return false;
    };

    std::vector<TimedSpeakerSegment> segments;
    for (std::size_t s = 0; s < speakerActivities.size(); ++s) {
        const float activity = speakerActivities[s];
        if (activity < config_.minActiveFramesCount || s >= speakerIds.size() || speakerIds[s].empty() ||
            s >= embeddings.size()) {
            continue;
        }
        // The embedding norm scales quality by min(1, norm / 10).
        const float norm = std::sqrt(VectorRoutines::svesq(embeddings[s]));
        std::size_t f = 0;
        while (f < frames) {
            if (!isSpeech(f, s)) {
                ++f;
                continue;
            }
            const std::size_t runStart = f;
            while (f < frames && isSpeech(f, s)) {
                ++f;
            }
            const auto length = static_cast<double>(f - runStart);
            // Runs shorter than the minimum speech duration are dropped; at a step of 0.02 s and a
            // minimum of 0.5 s, that means runs under 25 frames.
            if (length * slidingWindow.step < static_cast<double>(config_.minSpeechDuration)) {
                continue;
            }
            // The formula can pass 1 for a speaker with several runs; the record promises [0, 1].
            const float quality = std::clamp(
                activity / static_cast<float>(length) * std::min(1.0F, norm / 10.0F), 0.0F, 1.0F);
            // The end time is the start of the first frame after the run.
            segments.emplace_back(speakerIds[s], embeddings[s],
                                  static_cast<float>(slidingWindow.frameStart(static_cast<std::int64_t>(runStart))),
                                  static_cast<float>(slidingWindow.frameStart(static_cast<std::int64_t>(f))), quality);
        }
    }
    // A stable sort keeps speaker order among segments with equal start times.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace Tervane
