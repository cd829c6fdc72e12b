/*
 * Turns per-chunk local speaker weights and their cluster assignments into global, timed speaker
 * segments. buildSegments projects every chunk frame onto one global frame grid, where it builds
 * per-cluster votes and summed activity. From these it estimates how many speakers talk in each
 * global frame, marks that many top-voted clusters active, and opens and closes one run per
 * cluster; runs are clipped at the recording's end. The raw segments then pass through
 * mergeSegments (same speaker, small gap) and sanitize (minimum duration, optional overlap
 * trimming). buildSpeakerDatabase separately averages segment embeddings per speaker id.
 */
#include <Tervane/Diarizer/Offline/OfflineReconstruction.hpp>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace Tervane {

namespace {

/// An open run of one cluster on the global grid.
struct Accumulator {
    double start = 0;
    double end = 0;
    // The mean of these per-frame scores becomes the segment's quality; every run starts with
    // frameCount 1, so the division never sees zero.
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

// Maps any value into [0, 1]; for example 1.3 becomes 1 and -0.2 becomes 0.
float clampUnit(double value) {
    if (!(value >= 0)) {  // NaN counts as no quality
        return 0.0F;
    }
    return static_cast<float>(std::min(value, 1.0));
}

// Cluster indices are 0-based and ids are 1-based: cluster 0 becomes "S1" and cluster 2 becomes
// "S3".
std::string speakerId(std::size_t cluster) {
    return "S" + std::to_string(cluster + 1);
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    // A stable sort keeps segments with equal starts in their input order, so ties resolve the
    // same way on every run.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

/// The float nearest `seconds` that does not lie after it.
float floatNotAfter(double seconds) {
    const auto nearest = static_cast<float>(seconds);
    // When the conversion rounds up, stepping one float toward zero gives the float just below.
    // For the non-negative times used here, a clipped end therefore never lies past the
    // recording's end.
    return static_cast<double>(nearest) > seconds ? std::nextafter(nearest, 0.0F) : nearest;
}

/// Rounds to nearest with ties to even whatever rounding mode the caller left set.
double roundHalfToEven(double value) {
    // nearbyint follows the current rounding mode, so the mode is forced and then restored. Ties
    // go to even: 1.5 becomes 2 and 2.5 also becomes 2.
    const int mode = std::fegetround();
    if (mode == FE_TONEAREST) {
        return std::nearbyint(value);
    }
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(mode);
    return rounded;
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
    const double d = segmentation.frameDuration;
    // No chunks, no frames, or a frame duration that is not positive and finite yields no
    // segments.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(d > 0) || !std::isfinite(d)) {
        return {};
    }
    const auto chunkCount = static_cast<std::size_t>(segmentation.numChunks);
    const auto speakersPerChunk = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    // At least one cluster slot is kept so the grid arrays are never empty; with no centroids, no
    // vote ever lands in it.
    const std::size_t clusterCount = std::max<std::size_t>(1, centroids.size());
    // Caps the per-frame speaker count; for example 3 local speakers and 2 centroids allow at most
    // 2 active clusters.
    const std::int64_t maxSpeakers =
        std::min<std::int64_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0),
                               static_cast<std::int64_t>(clusterCount));

    // A chunk without a listed offset is placed at its index times the window duration.
    const auto offsetOf = [&](std::size_t chunk) {
        return chunk < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[chunk]
                   : static_cast<double>(chunk) * config_.segmentation.windowDurationSeconds;
    };

    // The grid spans the end of the last window; a chunk without a usable offset takes no
    // part, so one bad value cannot blow the grid up.
    const double windowSpan = d * static_cast<double>(segmentation.numFrames);
    double extent = 0;
    for (std::size_t c = 0; c < chunkCount; ++c) {
        const double end = offsetOf(c) + windowSpan;
        if (std::isfinite(end)) {
            extent = std::max(extent, end);
        }
    }
    // Example: d = 0.02 and extent = 10.01 give ceil(500.5) = 501 global frames.
    const double gridFrames = std::ceil(extent / d);
    const std::size_t frameTotal =
        gridFrames >= 1 && std::isfinite(gridFrames) ? static_cast<std::size_t>(gridFrames) : 1;

    std::vector<double> activitySum(frameTotal * clusterCount, 0.0);
    std::vector<double> activityCount(frameTotal * clusterCount, 0.0);
    std::vector<double> totalActivity(frameTotal, 0.0);
    std::vector<double> chunkFrames(frameTotal, 0.0);

    // Voting: each local frame adds its clusters' strongest weight to the nearest global frame.
    std::vector<double> vote(clusterCount);
    // Chunks without an assignment list get -2 for each speaker, and negative clusters never vote.
    const std::vector<int> unassigned(speakersPerChunk, -2);
    for (std::size_t c = 0; c < chunkCount && c < segmentation.speakerWeights.size(); ++c) {
        const auto& frames = segmentation.speakerWeights[c];
        const double offset = offsetOf(c);
        if (frames.empty() || !std::isfinite(offset)) {
            continue;
        }
        const std::vector<int>& clusters = c < hardClusters.size() ? hardClusters[c] : unassigned;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const std::span<const float> weights = frames[f];
            // Example: offset 5.0, d 0.02 and f 10 give (5.0 + 0.2) / 0.02 = 260. The index is
            // clamped to [0, frameTotal - 1], and the 1e18 cap keeps the cast in range.
            const double position = std::round((offset + d * static_cast<double>(f)) / d);
            const std::size_t k =
                position <= 0 ? 0 : std::min(frameTotal - 1, static_cast<std::size_t>(std::min(position, 1e18)));

            std::fill(vote.begin(), vote.end(), 0.0);
            // Two local speakers mapped to the same cluster contribute their larger weight, not
            // the sum.
            const std::size_t assigned = std::min(clusters.size(), weights.size());
            for (std::size_t s = 0; s < assigned; ++s) {
                const int cluster = clusters[s];
                if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
                    vote[static_cast<std::size_t>(cluster)] =
                        std::max(vote[static_cast<std::size_t>(cluster)], static_cast<double>(weights[s]));
                }
            }
            // All local weights are summed, including those of unassigned speakers, so the speaker
            // count reflects raw activity whatever the clustering.
            double sum = 0;
            for (const float weight : weights) {
                sum += weight;
            }
            totalActivity[k] += sum;
            chunkFrames[k] += 1;
            // Only positive votes are counted, so the score later derived is the mean of the
            // nonzero votes in that frame.
            for (std::size_t i = 0; i < clusterCount; ++i) {
                if (vote[i] > 0) {
                    activitySum[k * clusterCount + i] += vote[i];
                    activityCount[k * clusterCount + i] += 1;
                }
            }
        }
    }

    // How many speakers talk in each frame, from the mean summed activity.
    std::vector<std::int64_t> speakerCount(frameTotal, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t k = 0; k < frameTotal; ++k) {
        if (chunkFrames[k] > 0) {
            // Example: overlapping chunks give sums 1.4 and 1.8 at frame k; the mean 1.6 rounds to
            // 2 speakers, then is capped at maxSpeakers.
            const double rounded = roundHalfToEven(totalActivity[k] / chunkFrames[k]);
            if (rounded > 0) {  // NaN and negatives count as silence
                speakerCount[k] = static_cast<std::int64_t>(std::min(rounded, static_cast<double>(maxSpeakers)));
            }
        }
        // Frames no chunk reached are counted as 0 speakers.
        ++histogram[speakerCount[k]];
    }
    std::string line = "Speaker-count histogram ";
    for (auto it = histogram.begin(); it != histogram.end(); ++it) {
        if (it != histogram.begin()) {
            line += ", ";
        }
        line += std::to_string(it->first) + ":" + std::to_string(it->second);
    }
    logger_.debug(line);

    // The last window is zero-padded past the recording, and its padded frames vote like the
    // rest: a run is cut at the recording's end, and one starting there is no speech at all.
    const double recordingEnd =
        segmentation.recordingDurationSeconds && *segmentation.recordingDurationSeconds >= 0
            ? *segmentation.recordingDurationSeconds
            : std::numeric_limits<double>::infinity();
    // A missing or negative duration leaves runs unclipped.
    std::vector<TimedSpeakerSegment> segments;
    const auto yieldSegment = [&](std::size_t cluster, const Accumulator& run, double end) {
        float endSeconds = static_cast<float>(end);
        // Only a run ending past the recording is clipped. A run that started at or after the
        // recording's end then has start ≥ end and is dropped.
        if (end > recordingEnd) {
            end = recordingEnd;
            endSeconds = floatNotAfter(recordingEnd);
        }
        if (!(run.start < end)) {
            return;
        }
        std::vector<float> embedding;
        // This branch is taken only when there are no centroids; placeholder cluster 0 then gets
        // an empty embedding.
        if (cluster < centroids.size()) {
            embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
        } else {
            embedding.assign(centroids.empty() ? 0 : centroids.front().size(), 0.0F);
        }
        segments.emplace_back(speakerId(cluster), std::move(embedding), static_cast<float>(run.start), endSeconds,
                              clampUnit(run.scoreSum / static_cast<double>(run.frameCount)));
    };

    // Runs of each cluster through the frames where it is among the most active.
    std::vector<std::optional<Accumulator>> open(clusterCount);
    std::vector<std::size_t> order(clusterCount);
    std::vector<char> active(clusterCount);
    for (std::size_t k = 0; k < frameTotal; ++k) {
        const double t = static_cast<double>(k) * d;
        std::fill(active.begin(), active.end(), 0);
        const auto wanted = static_cast<std::size_t>(speakerCount[k]);
        if (wanted > 0) {
            const double* sums = activitySum.data() + k * clusterCount;
            for (std::size_t i = 0; i < clusterCount; ++i) {
                order[i] = i;
            }
            // Chooses the wanted clusters with the largest vote sums, lower index first on ties. A
            // zero-sum cluster can still be chosen when fewer clusters voted than wanted. wanted
            // never exceeds clusterCount, so the range is valid.
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(wanted), order.end(),
                              [sums](std::size_t a, std::size_t b) { return sums[a] > sums[b] || (sums[a] == sums[b] && a < b); });
            for (std::size_t n = 0; n < wanted; ++n) {
                active[order[n]] = 1;
            }
        }
        // Runs close before any are extended; a run ends at t, the start of its first inactive
        // frame.
        for (std::size_t i = 0; i < clusterCount; ++i) {
            if (open[i] && !active[i]) {
                yieldSegment(i, *open[i], t);
                open[i].reset();
            }
        }
        for (std::size_t i = 0; i < clusterCount; ++i) {
            if (!active[i]) {
                continue;
            }
            // The score is 0 for a cluster that is active only through ranking, with no positive
            // vote.
            const double score = activityCount[k * clusterCount + i] > 0
                                     ? activitySum[k * clusterCount + i] / activityCount[k * clusterCount + i]
                                     : 0.0;
            if (open[i]) {
                open[i]->end = t + d;
                open[i]->scoreSum += score;
                open[i]->frameCount += 1;
            } else {
                // A new run covers [t, t + d).
                open[i] = Accumulator{t, t + d, score, 1};
            }
        }
    }
    // Runs still open after the last frame close at their last frame's end, subject to clipping.
    for (std::size_t i = 0; i < clusterCount; ++i) {
        if (open[i]) {
            yieldSegment(i, *open[i], open[i]->end);
        }
    }

    // Uses the larger of the two gap settings; same-speaker segments at most this far apart merge.
    const double gapThreshold =
        std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(segments, gapThreshold));
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::size_t> counts;
    for (const TimedSpeakerSegment& segment : segments) {
        // Embeddings of different lengths add only into their leading positions, yet each still
        // counts in the division.
        std::vector<float>& sum = sums[segment.speakerId];
        if (sum.size() < segment.embedding.size()) {
            sum.resize(segment.embedding.size(), 0.0F);
        }
        for (std::size_t j = 0; j < segment.embedding.size(); ++j) {
            sum[j] += segment.embedding[j];
        }
        ++counts[segment.speakerId];
    }
    for (auto& [speaker, sum] : sums) {
        // Every key in sums also has a count of at least 1, so the scale is finite.
        const float scale = 1.0F / static_cast<float>(counts[speaker]);
        for (float& value : sum) {
            value *= scale;
        }
    }
    return sums;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(const std::vector<TimedSpeakerSegment>& segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) {
        return {};
    }
    std::vector<TimedSpeakerSegment> sorted = segments;
    sortByStart(sorted);

    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = sorted.front();
    for (std::size_t n = 1; n < sorted.size(); ++n) {
        const TimedSpeakerSegment& next = sorted[n];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        // The negated comparison keeps a NaN gap from merging. Segments are ordered by start only,
        // so in the order A, B, A the two A pieces do not merge.
        if (next.speakerId != current.speakerId || !(gapThreshold >= gap)) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        const double currentDuration = current.durationSeconds();
        const double nextDuration = next.durationSeconds();
        const double total = currentDuration + nextDuration;
        // Quality is weighted by duration: 2 s at 0.8 and 1 s at 0.5 give (1.6 + 0.5) / 3 = 0.7.
        // When both durations are zero, the plain mean is used.
        const double quality =
            total > 0 ? (currentDuration * current.qualityScore + nextDuration * next.qualityScore) / total
                      : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2;
        // The merged segment keeps current's embedding and start. Its end is the larger of the two
        // because next may lie inside current.
        current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                      std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(const std::vector<TimedSpeakerSegment>& segments) const {
    std::vector<TimedSpeakerSegment> sorted = segments;
    sortByStart(sorted);
    // Segments shorter than the larger of the two minimums are dropped; one of exactly that length
    // is kept.
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    kept.reserve(sorted.size());
    for (TimedSpeakerSegment& segment : sorted) {
        if (segment.durationSeconds() >= minimum) {
            kept.push_back(std::move(segment));
        }
    }
    return config_.embedding.excludeOverlap ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> output;
    output.reserve(segments.size());
    for (const TimedSpeakerSegment& segment : segments) {
        // Each segment's start is trimmed to the end of the last kept segment. Example: the
        // previous one ends at 5.0 and this one spans 4.0–7.0, so 5.0–7.0 is kept. Pieces left
        // shorter than the minimum are dropped.
        const float start = output.empty() ? segment.startTimeSeconds
                                           : std::max(segment.startTimeSeconds, output.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        if (end <= start || end - start < minimum) {
            continue;
        }
        const float original = segment.durationSeconds();
        // Quality is scaled by the fraction of the segment kept; in the example above it is
        // multiplied by 2/3.
        const double kept = original > 0 ? static_cast<double>(end - start) / original : 1.0;
        output.emplace_back(segment.speakerId, segment.embedding, start, end,
                            clampUnit(static_cast<double>(segment.qualityScore) * kept));
    }
    return output;
}

}  // namespace Tervane
