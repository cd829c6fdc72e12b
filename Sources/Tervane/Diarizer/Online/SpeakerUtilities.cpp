/*
 * Stateless helpers for an online speaker database: they measure cosine distance between
 * embeddings, decide whether a segment is assigned to a speaker and whether it updates that
 * speaker, and build or update speakers. Each embedding that enters passes through
 * validateEmbedding or isComparableEmbedding first. The main embedding is blended towards each new
 * segment by updateEmbedding, while a raw history per speaker is capped and kept oldest first.
 * Merging pools two histories, keeps the newest entries and rebuilds the main embedding as their
 * normalised mean. Functions take histories by value or const reference and return new ones, so
 * callers decide what to store.
 */
#include <Tervane/Diarizer/Online/SpeakerUtilities.hpp>

#include <Tervane/Diarizer/Offline/VDSPOperations.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Shared/AppLogger.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace Tervane {

namespace {

// Built on first use as a function-local static, so every helper in this file shares one logger.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// Copies the span into a vector because l2Normalize takes a vector.
std::vector<float> normalized(std::span<const float> values) {
    return VDSPOperations::l2Normalize(std::vector<float>(values.begin(), values.end()));
}

/// The normalised mean of the vectors (`vector(entry)` for each entry) as long as the first;
/// none when there is nothing to average.
template <typename Entries, typename Projection>
std::optional<std::vector<float>> normalizedMean(const Entries& entries, Projection vector) {
    if (entries.empty() || std::invoke(vector, entries.front()).empty()) {
        return std::nullopt;
    }
    const std::size_t dimension = std::invoke(vector, entries.front()).size();
    std::vector<float> sum(dimension, 0.0F);
    std::size_t averaged = 0;
    for (const auto& entry : entries) {
        const std::vector<float>& values = std::invoke(vector, entry);
        // Entries whose length differs from the first are skipped, not averaged: for
        // [[1,0],[0,1],[1,2,3]] the third is dropped, the mean is [0.5,0.5] and the result is
        // about [0.707,0.707].
        if (values.size() != dimension) {
            continue;
        }
        for (std::size_t i = 0; i < dimension; ++i) {
            sum[i] += values[i];
        }
        ++averaged;
    }
    // Unreachable while the first entry is non-empty, since it always matches its own length; kept
    // as a guard before dividing.
    if (averaged == 0) {
        return std::nullopt;
    }
    for (float& value : sum) {
        value /= static_cast<float>(averaged);
    }
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace

void SpeakerUtilities::keepNewest(std::vector<RawEmbedding>& history, std::size_t capacity) {
    if (history.size() <= capacity) {
        return;
    }
    // Sort newest first, cut, then restore oldest first. With capacity 2 and timestamps [1,3,2]:
    // [3,2,1], then [3,2], then [2,3]. Stable sorts keep entries with equal timestamps in their
    // original order.
    std::ranges::stable_sort(history, std::ranges::greater{}, &RawEmbedding::timestamp);
    // The early return guarantees size > capacity, so begin + capacity lies inside the vector.
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(capacity), history.end());
    std::ranges::stable_sort(history, std::ranges::less{}, &RawEmbedding::timestamp);
}

// Identical directions give 0, orthogonal ones give 1 and opposite ones give 2.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (a.empty() || b.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = VectorRoutines::dotpr(a, b);
    const float squaredA = VectorRoutines::svesq(a);
    const float squaredB = VectorRoutines::svesq(b);
    if (squaredA <= 0 || squaredB <= 0) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Unit vectors (the usual case) skip the square roots.
    const bool unitLength = std::fabs(squaredA - 1) <= 0.001F && std::fabs(squaredB - 1) <= 0.001F;
    // Within 0.001 of 1 the squared norm is treated as exactly 1. For example, a=[0.6,0.8] and
    // b=[1,0] give dot 0.6 and a distance of 0.4 without any square root.
    const float similarity = unitLength ? dot : dot / (std::sqrt(squaredA) * std::sqrt(squaredB));
    if (std::isnan(similarity)) {
        // NaN would compare false against every threshold and every better candidate alike.
        logger().warning("Embedding contains NaN or Inf");
        return infinity;
    }
    // Rounding can push similarity just outside [-1, 1]; both ends are clamped, so the result
    // stays in [0, 2].
    if (similarity <= -1) {
        return 2;
    }
    return 1 - std::min(similarity, 1.0F);
}

bool SpeakerUtilities::isComparableEmbedding(std::span<const float> embedding) {
    // Checked first so the norm below never sees NaN or infinity.
    if (!std::ranges::all_of(embedding, [](float value) { return std::isfinite(value); })) {
        return false;
    }
    // Judged on the normalised vector the database would store: values too small or too large
    // for the float norm normalise to (near) zero and would never match anything.
    return VectorRoutines::svesq(normalized(embedding)) > 0.5F;
}

// Checks run in order: emptiness, then magnitude, then finiteness. The first failure decides which
// message is logged.
bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float norm = std::sqrt(VectorRoutines::svesq(embedding));
    // Written as a negation so a NaN norm, which compares false with everything, is rejected here
    // too. With the default 0.1, [0.05,0.05] (norm about 0.071) fails.
    if (!(norm > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + NumberText::shortest(norm));
        return false;
    }
    if (!std::ranges::all_of(embedding, [](float value) { return std::isfinite(value); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    // With an infinite distance from cosineDistance, confidence becomes negative infinity.
    const float confidence = 1 - distance;
    // Below 0.2, duration is ignored for assignment and only gates the update. With the defaults,
    // distance 0.1 and duration 2 assigns but does not update.
    if (distance < 0.2F) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    // Defaults: distance 0.3 and duration 2 assigns without updating (2 < 4). Distance 0.5 and
    // duration 5 assigns but does not update, since 0.5 exceeds maxDistanceForUpdate 0.45.
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    // Close enough, but shorter than minSegmentDuration: distance 0.5 with duration 0.5 lands
    // here.
    if (distance < config.maxDistanceForAssignment) {
        return {false, false, confidence, "Duration too short"};
    }
    return {false, false, confidence, "Distance too far"};
}

std::optional<std::pair<std::shared_ptr<Speaker>, float>> SpeakerUtilities::findClosestSpeaker(
    std::span<const float> embedding, const std::vector<std::shared_ptr<Speaker>>& candidates) {
    std::optional<std::pair<std::shared_ptr<Speaker>, float>> closest;
    for (const std::shared_ptr<Speaker>& candidate : candidates) {
        if (!candidate) {
            continue;
        }
        // Strict < keeps the earliest candidate on ties. Null entries are skipped, so a list of
        // only nulls returns none.
        const float distance = candidate->cosineDistanceTo(embedding);
        if (!closest || distance < closest->second) {
            closest.emplace(candidate, distance);
        }
    }
    return closest;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration, std::span<const float> embedding,
    const AssignmentConfig& config) {
    // Duration is checked before the embedding, so a short segment reports its duration even when
    // its embedding is also bad.
    if (duration < config.minSpeakerDuration) {
        return SpeakerCreationResult::failure("Duration " + NumberText::shortest(duration) + " < minimum " +
                                              NumberText::shortest(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, 0.1F)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    // A single clock read keeps createdAt and updatedAt equal on a new speaker.
    const Date now = std::chrono::system_clock::now();
    // The stored embedding is unit length. The name falls back to "Speaker " followed by the id
    // only when no name is given.
    return SpeakerCreationResult::success(
        {id, name.value_or("Speaker " + id), duration, normalized(embedding), now, now});
}

std::shared_ptr<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config) {
    const SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (!result.isSuccess()) {
        logger().error("Failed to create speaker: " + result.reason());
        return nullptr;
    }
    // isSuccess means params holds a value here.
    const SpeakerCreationParams& params = *result.params();
    return std::make_shared<Speaker>(params.id, params.name, params.embedding, params.duration, params.createdAt,
                                     params.updatedAt);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding, float alpha) {
    // The current embedding only has to be comparable, with no magnitude floor, because it is
    // normalised anyway. The new one must also clear norm 0.1.
    if (current.empty() || newEmbedding.empty() || current.size() != newEmbedding.size() ||
        !isComparableEmbedding(current) || !validateEmbedding(newEmbedding, 0.1F)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> old = normalized(current);
    const std::vector<float> incoming = normalized(newEmbedding);
    std::vector<float> blended(old.size());
    for (std::size_t i = 0; i < blended.size(); ++i) {
        // alpha weights the old direction. With old [1,0], new [0,1] and alpha 0.9, blended is
        // [0.9,0.1], which normalises to about [0.994,0.110].
        blended[i] = alpha * old[i] + (1 - alpha) * incoming[i];
    }
    return VDSPOperations::l2Normalize(blended);
}

std::optional<std::pair<std::vector<RawEmbedding>, bool>> SpeakerUtilities::addRawEmbedding(
    std::vector<RawEmbedding> to, UUID segmentId, std::span<const float> embedding, Date timestamp,
    std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1F)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // Only the front entry is removed, the oldest when the history is kept oldest first. The empty
    // check stops an erase on an empty vector when maxCapacity is 0; an empty history then just
    // grows to 1.
    if (!to.empty() && to.size() >= maxCapacity) {
        to.erase(to.begin());
    }
    // The entry stores the embedding as given, not normalised.
    to.emplace_back(segmentId, std::vector<float>(embedding.begin(), embedding.end()), timestamp);
    // Recalculation is suggested once the history holds 3 or more entries.
    const bool shouldRecalculate = to.size() > 2;
    return std::make_pair(std::move(to), shouldRecalculate);
}

std::pair<std::vector<RawEmbedding>, bool> SpeakerUtilities::removeRawEmbedding(std::vector<RawEmbedding> from,
                                                                                UUID segmentId) {
    const auto found = std::ranges::find(from, segmentId, &RawEmbedding::segmentId);
    if (found == from.end()) {
        return {std::move(from), false};
    }
    from.erase(found);
    // The flag is false both for a missing segment and for a history that is now empty.
    const bool remaining = !from.empty();
    return {std::move(from), remaining};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding, UUID segmentId, float alpha,
    float minSegmentDuration) {
    // A rejected segment leaves the caller's state untouched, since nothing has been copied yet.
    if (segmentDuration < minSegmentDuration || !validateEmbedding(segmentEmbedding, 0.1F)) {
        return std::nullopt;
    }
    SpeakerUpdateResult result;
    result.updatedRawEmbeddings = currentRawEmbeddings;
    // At or above the cap, the front entry is dropped to make room for the new one.
    if (result.updatedRawEmbeddings.size() >= Speaker::maxRawEmbeddings) {
        result.updatedRawEmbeddings.erase(result.updatedRawEmbeddings.begin());
    }
    // The timestamp is the current time, not one passed in by the caller.
    result.updatedRawEmbeddings.emplace_back(
        segmentId, std::vector<float>(segmentEmbedding.begin(), segmentEmbedding.end()),
        std::chrono::system_clock::now());
    // This can be none while the raw history and duration are still updated, for example when the
    // current main embedding is not comparable.
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, segmentEmbedding, alpha);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, std::size_t maxCapacity) {
    MergedSpeakers merged;
    merged.rawEmbeddings = speaker1Raw;
    merged.rawEmbeddings.insert(merged.rawEmbeddings.end(), speaker2Raw.begin(), speaker2Raw.end());
    // Histories are concatenated, speaker 1 first; keepNewest then orders the kept entries by
    // timestamp.
    keepNewest(merged.rawEmbeddings, maxCapacity);
    merged.duration = speaker1Duration + speaker2Duration;
    // The main embedding is rebuilt from the kept raw entries only. It is none when no entries
    // remain or the first embedding is empty.
    merged.mainEmbedding = averageEmbeddings(merged.rawEmbeddings);
    return merged;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // std::identity averages the vectors themselves.
    return normalizedMean(embeddings, std::identity{});
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<RawEmbedding>& history) {
    // Projects each history entry to its embedding field.
    return normalizedMean(history, &RawEmbedding::embedding);
}

}  // namespace Tervane
