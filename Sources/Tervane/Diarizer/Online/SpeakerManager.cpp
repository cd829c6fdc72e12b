/*
 * Keeps the online diarizer's speaker database, a map from id text to shared `Speaker` objects,
 * and decides for each incoming embedding whether it joins, updates or founds a speaker.
 * `assignSpeaker` validates and normalizes the vector, then, under one exclusive hold of `lock_`,
 * finds the closest speaker and either updates it or creates a numbered one. Methods whose names
 * end in `Locked` expect the caller to hold `lock_` already; public methods take it themselves,
 * shared for reads and exclusive for changes. Creation, upsert, seeding and reset all route
 * numeric ids through `noteNumberLocked`, which keeps `nextSpeakerId_` above every numeric id
 * stored.
 */
#include <Tervane/Diarizer/Online/SpeakerManager.hpp>

#include <Tervane/Diarizer/Offline/VDSPOperations.hpp>
#include <Tervane/Diarizer/Online/SpeakerUtilities.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace Tervane {

namespace {

using ExclusiveLock = std::unique_lock<std::shared_mutex>;
using SharedLock = std::shared_lock<std::shared_mutex>;

// Distance reported when no speaker qualifies: `closestSpeakerLocked` starts from it and
// `findSpeaker` returns it on a miss.
constexpr float infinity = std::numeric_limits<float>::infinity();
// An id equal to this has no successor without signed overflow, so `noteNumberLocked` sets
// `numberingExhausted_` instead of computing `number + 1`.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();

// Wall-clock time used for `createdAt`, `updatedAt` and the cutoff of
// `removeSpeakersInactive(double, ...)`.
Date now() { return std::chrono::system_clock::now(); }

/// Whether a speaker's vectors may enter the database: a main embedding that can be compared
/// and a history free of NaN and infinity (weak history entries only dilute the mean).
bool storable(const std::vector<float>& currentEmbedding, const std::vector<RawEmbedding>& rawEmbeddings) {
    // Only the main embedding goes through `isComparableEmbedding`; history entries are checked
    // for finiteness alone, so an all-zero history entry passes.
    return SpeakerUtilities::isComparableEmbedding(currentEmbedding) &&
           std::ranges::all_of(rawEmbeddings, [](const RawEmbedding& entry) {
               return std::ranges::all_of(entry.embedding, [](float value) { return std::isfinite(value); });
           });
}

}  // namespace

// Thresholds live in atomics so the setters can change them without taking `lock_`; each call
// reads the current values when it reaches them.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// The shared lock keeps the value consistent with a concurrent creation or reset that writes it
// under the exclusive lock.
std::int64_t SpeakerManager::nextSpeakerId() const {
    const SharedLock lock(lock_);
    return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
    const SharedLock lock(lock_);
    return highestSpeakerId_;
}

// MARK: - Assignment

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                       float /*confidence*/, std::optional<float> speakerThreshold,
                                                       const std::optional<std::string>& /*newName*/) {
    // The size check comes first: a 255-value vector, for example, is logged and yields nullptr
    // without touching the database.
    if (embedding.size() != static_cast<std::size_t>(embeddingSize)) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return nullptr;
    }
    if (!SpeakerUtilities::isComparableEmbedding(embedding)) {
        logger_.error("Refusing embedding with NaN, infinite or no magnitude");
        return nullptr;
    }
    // Normalization happens before locking, so the database compares and stores this normalized
    // copy, never the caller's vector.
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    // The threshold is read once, before the lock; a `setSpeakerThreshold` that lands after this
    // line does not affect this call.
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());

    // Search and update/create share one exclusive hold, so two concurrent calls are serialized
    // and the second sees a speaker the first created.
    const ExclusiveLock lock(lock_);
    const auto [closest, closestDistance] = closestSpeakerLocked(normalized);

    // The comparison is strict, unlike `findSpeaker`'s `<=`: with threshold 0.84 a distance of
    // exactly 0.84 does not join. An empty database gives a null `closest` and infinite distance,
    // so control falls to creation.
    if (closest && threshold > closestDistance) {
        updateExistingSpeakerLocked(closest->id(), normalized, speechDuration, closestDistance);
        return closest;
    }
    // Creation needs `speechDuration >= minSpeechDuration`; with the default 1.0, a 0.8 s segment
    // that matches nobody returns nullptr. A speaker is also created when the closest one exists
    // but lies at or beyond the threshold.
    if (minSpeechDuration() <= speechDuration) {
        return createSpeakerLocked(normalized, speechDuration, closestDistance, std::nullopt);
    }
    logger_.debug("Audio segment too short (" + NumberText::shortest(speechDuration) + "s) to create new speaker");
    return nullptr;
}

void SpeakerManager::updateExistingSpeakerLocked(const std::string& id, const std::vector<float>& embedding,
                                                 float speechDuration, float distance) {
    // The id comes from `closestSpeakerLocked` under the same lock; a miss only logs and returns.
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = *found->second;
    // Two tiers under defaults 0.56 and 0.84: distance 0.3 goes to the embedding update below,
    // while 0.7 only adds duration and refreshes `updatedAt`. The update branch returns without
    // touching duration or `updatedAt` here.
    if (distance < embeddingThreshold()) {
        // When `svesq` of the embedding is not above 0.01, the speaker is left unchanged, though
        // `assignSpeaker` still returns it as the match. The update passes a fresh UUID and 0.9 as
        // its last argument.
        if (VectorRoutines::svesq(embedding) > 0.01F) {
            speaker.updateMainEmbedding(speechDuration, embedding, UUID::random(), 0.9F);
        }
        return;
    }
    // A match that is not close enough to learn from still counts as this speaker's speech.
    speaker.setDuration(speaker.duration() + speechDuration);
    speaker.setUpdatedAt(now());
}

std::shared_ptr<Speaker> SpeakerManager::createSpeakerLocked(const std::vector<float>& embedding, float speechDuration,
                                                             float distanceToClosest,
                                                             const std::optional<std::string>& name) {
    // Once set, every creation returns nullptr until `resetLocked` clears the flag, so
    // `assignSpeaker` then returns nullptr even for long unmatched segments.
    if (numberingExhausted_) {
        logger_.error("Cannot create new speaker: numeric speaker ids are exhausted (reset the database)");
        return nullptr;
    }
    // The id is the number in decimal. Numbering advances before the speaker is built: with
    // `nextSpeakerId_` at 3 the id is "3", the next becomes 4 and the highest is at least 3.
    const std::int64_t number = nextSpeakerId_;
    const std::string id = std::to_string(number);
    noteNumberLocked(number);

    // The name falls back to "Speaker <id>"; `assignSpeaker` always passes no name. The new
    // speaker starts non-permanent, and the same embedding becomes both its main vector and its
    // first history entry.
    auto speaker = std::make_shared<Speaker>(id, name.value_or("Speaker " + id), embedding, speechDuration, now(),
                                             now(), false);
    speaker->addRawEmbedding(RawEmbedding(UUID::random(), embedding, now()));
    speakerDatabase_[id] = speaker;
    logger_.info("Created new speaker " + id + " (distance to closest: " + NumberText::shortest(distanceToClosest) +
                 ")");
    return speaker;
}

// MARK: - Lookup

std::pair<std::shared_ptr<Speaker>, float> SpeakerManager::closestSpeakerLocked(
    const std::vector<float>& embedding) const {
    std::shared_ptr<Speaker> closest;
    // Starting at +infinity gives the empty-database result (none, +infinity) without a special
    // case.
    float closestDistance = infinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        // A later speaker wins only when strictly closer: ties keep database order.
        const float distance = speaker->cosineDistanceTo(embedding);
        // The `!closest` test takes the first speaker even when its distance is NaN; a NaN
        // distance afterwards never replaces the choice, since comparisons with NaN are false.
        if (!closest || distance < closestDistance) {
            closest = speaker;
            closestDistance = distance;
        }
    }
    return {closest, closestDistance};
}

std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                                         std::optional<float> speakerThreshold) const {
    // Unlike `assignSpeaker`, the embedding is neither size-checked nor normalized here; it is
    // compared as given, and the threshold is inclusive.
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    const SharedLock lock(lock_);
    const auto [closest, closestDistance] = closestSpeakerLocked(embedding);
    if (closest && closestDistance <= threshold) {
        return {closest->id(), closestDistance};
    }
    // A miss reports +infinity, not the actual distance of the closest speaker.
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    const SharedLock lock(lock_);
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = speaker->cosineDistanceTo(embedding);
        // A NaN distance never passes this test, so such speakers are left out.
        if (distance <= threshold) {
            matches.emplace_back(id, distance);
        }
    }
    // The stable sort keeps map order among equal distances. For example, "1" at 0.5, "10" at 0.3
    // and "2" at 0.5 come out as "10", "1", "2".
    std::ranges::stable_sort(matches, std::ranges::less{}, &std::pair<std::string, float>::second);
    return matches;
}

// Results follow map order, ids ascending as text; the predicate runs on each speaker while the
// shared lock is held.
std::vector<std::string> SpeakerManager::findSpeakers(const SpeakerPredicate& predicate) const {
    const SharedLock lock(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (predicate(*speaker)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// MARK: - Permanence

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const ExclusiveLock lock(lock_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    // Only the flag changes; permanence is what the `keepIfPermanent`, `stopIfPermanent` and
    // `preserveIfPermanent` options test.
    found->second->setPermanent(true);
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const ExclusiveLock lock(lock_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second->setPermanent(false);
}

// After this, no speaker is protected by those options until one is marked permanent again.
void SpeakerManager::resetPermanentFlags() {
    const ExclusiveLock lock(lock_);
    for (const auto& [id, speaker] : speakerDatabase_) {
        speaker->setPermanent(false);
    }
}

// MARK: - Merging

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Equal ids return before locking; otherwise the speaker would be merged into itself and then
    // erased.
    if (source == destination) {
        return;
    }
    const ExclusiveLock lock(lock_);
    const auto from = speakerDatabase_.find(source);
    const auto into = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) {
        return;
    }
    // Only the source's permanence is checked: a permanent destination still receives merges.
    if (stopIfPermanent && from->second->isPermanent()) {
        return;
    }
    // The merge runs before the erase because it reads the source. Erasing drops only the
    // database's reference; holders of the source's shared_ptr keep a valid object.
    into->second->mergeWith(*from->second, mergedName);
    speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    const SharedLock lock(lock_);
    std::vector<std::shared_ptr<Speaker>> speakers;
    // Copying the pointers into a vector lets the nested index loops visit each unordered pair
    // once: n speakers give n(n-1)/2 comparisons, 3 for three speakers.
    speakers.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) {
        speakers.push_back(speaker);
    }
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const Speaker& earlier = *speakers[i];
        // The earlier speaker's main embedding is taken once per outer iteration and compared
        // against each later speaker.
        const std::vector<float> earlierEmbedding = earlier.currentEmbedding();
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& later = *speakers[j];
            const bool laterIsPermanent = later.isPermanent();
            // Pairs are skipped only when both are permanent and the option is set; a pair with
            // one permanent speaker is still considered.
            if (excludeIfBothPermanent && earlier.isPermanent() && laterIsPermanent) {
                logger_.info("findMergeablePairs: Skipping " + earlier.id() + " and " + later.id() +
                             " as both are permanent");
                continue;
            }
            const float distance = later.cosineDistanceTo(earlierEmbedding);
            // Strict comparison, as in `assignSpeaker`. With "1" earlier and "2" later: if "2" is
            // permanent the pair is {"1","2"}, so "1" merges into "2"; otherwise {"2","1"}. Pairs
            // are not disjoint, so one speaker can appear in several.
            if (threshold > distance) {
                pairs.push_back(laterIsPermanent ? MergeablePair{earlier.id(), later.id()}
                                                 : MergeablePair{later.id(), earlier.id()});
            }
        }
    }
    return pairs;
}

// MARK: - Removal

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const ExclusiveLock lock(lock_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    // A permanent speaker is kept only when asked; `keepIfPermanent` false removes it like any
    // other.
    if (keepIfPermanent && found->second->isPermanent()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
    const ExclusiveLock lock(lock_);
    // Strictly earlier: a speaker whose `updatedAt` equals `since` is kept.
    removeMatchingLocked([since](const Speaker& speaker) { return speaker.updatedAt() < since; }, keepIfPermanent,
                         " due to inactivity");
}

// For example, 3600 removes speakers whose last update is more than an hour before now.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // Through seconds, so that any span (even a huge or NaN one) gives a date in the clock's range.
    removeSpeakersInactive(dateFromSecondsSinceReferenceDate(secondsSinceReferenceDate(now()) - seconds),
                           keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent) {
    const ExclusiveLock lock(lock_);
    removeMatchingLocked(predicate, keepIfPermanent, " based on predicate");
}

// This overload always protects permanent speakers.
void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate) { removeSpeakers(predicate, true); }

void SpeakerManager::removeMatchingLocked(const SpeakerPredicate& predicate, bool keepIfPermanent,
                                          const std::string& reason) {
    // `erase` returns the following entry, so the iterator advances by hand only when nothing was
    // erased.
    for (auto entry = speakerDatabase_.begin(); entry != speakerDatabase_.end();) {
        const Speaker& speaker = *entry->second;
        // The predicate runs on every speaker, permanent ones included, even when they are then
        // kept.
        if (predicate(speaker) && !(keepIfPermanent && speaker.isPermanent())) {
            logger_.info("Removing speaker " + entry->first + reason);
            entry = speakerDatabase_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// MARK: - Reads

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    const SharedLock lock(lock_);
    return speakerDatabase_.contains(id);
}

int SpeakerManager::speakerCount() const {
    const SharedLock lock(lock_);
    return static_cast<int>(speakerDatabase_.size());
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const SharedLock lock(lock_);
    const auto found = speakerDatabase_.find(id);
    return found == speakerDatabase_.end() ? nullptr : found->second;
}

std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::getAllSpeakers() const {
    const SharedLock lock(lock_);
    // Returns a copy of the map: later insertions and removals do not show in it, but the
    // `Speaker` objects are shared with the database.
    return speakerDatabase_;
}

std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
    const SharedLock lock(lock_);
    std::vector<std::shared_ptr<Speaker>> speakers;
    speakers.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) {
        speakers.push_back(speaker);
    }
    return speakers;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    const SharedLock lock(lock_);
    std::vector<std::string> ids;
    ids.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) {
        ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    // Not taking `lock_` here, because `findSpeakers` takes its own shared lock.
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent(); });
}

// Returns ids, not the speakers' `name` fields.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    const SharedLock lock(lock_);
    // An empty database returns all-zero stats without logging, which also avoids dividing by zero
    // below.
    if (speakerDatabase_.empty()) {
        return {};
    }
    GlobalSpeakerStats stats;
    stats.totalSpeakers = static_cast<int>(speakerDatabase_.size());
    double updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker->duration();
        updates += speaker->updateCount();
        if (!speaker->rawEmbeddings().empty()) {
            ++stats.speakersWithHistory;
        }
    }
    // Average update count divided by 10: counts 5 and 15 over two speakers give 20 / 2 / 10 =
    // 1.0. With 30 updates it is 1.5, logged as is but stored capped at 1.0.
    const auto confidence = static_cast<float>(updates / stats.totalSpeakers / 10.0);
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + NumberText::fixed(stats.totalDuration, 1) +
                 "s, Avg confidence: " + NumberText::fixed(confidence, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(confidence, 1.0F);
    return stats;
}

// MARK: - Upsert and seeding

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    // Forwards every field except the name. On an update, `createdAt` is ignored; on an insert,
    // the new speaker is named by its id.
    upsertSpeaker(speaker.id(), speaker.currentEmbedding(), speaker.duration(), speaker.rawEmbeddings(),
                  speaker.updateCount(), speaker.createdAt(), speaker.updatedAt(), speaker.isPermanent());
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
    // The check runs before locking, so a refused upsert leaves the database and numbering
    // untouched.
    if (!storable(currentEmbedding, rawEmbeddings)) {
        logger_.error("Refusing to upsert speaker " + id + ": embedding with NaN, infinite or no magnitude");
        return;
    }
    const ExclusiveLock lock(lock_);
    if (const auto found = speakerDatabase_.find(id); found != speakerDatabase_.end()) {
        Speaker& speaker = *found->second;
        speaker.setCurrentEmbedding(currentEmbedding);
        speaker.setDuration(duration);
        speaker.setRawEmbeddings(rawEmbeddings);
        speaker.setUpdateCount(updateCount);
        // A missing `updatedAt` means now, on both the update and the insert path.
        speaker.setUpdatedAt(updatedAt.value_or(now()));
        // Permanence can be added here but never removed: a stored permanent speaker stays
        // permanent when `isPermanent` is false.
        speaker.setPermanent(speaker.isPermanent() || isPermanent);
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    auto speaker = std::make_shared<Speaker>(id, id, currentEmbedding, duration, createdAt.value_or(now()),
                                             updatedAt.value_or(now()), isPermanent);
    speaker->setRawEmbeddings(rawEmbeddings);
    speaker->setUpdateCount(updateCount);
    speakerDatabase_[id] = std::move(speaker);
    // Raising the numbering after the insert stops a later creation from reusing the id: upserting
    // "7" while next is 3 makes next 8 and highest 7. Ids that `parseSpeakerNumber` yields no
    // number for leave the numbering as it is.
    noteNumericIdLocked(id);
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::noteNumericIdLocked(const std::string& id) {
    if (const std::optional<std::int64_t> number = parseSpeakerNumber(id)) {
        noteNumberLocked(*number);
    }
}

void SpeakerManager::noteNumberLocked(std::int64_t number) {
    // Numbering only rises: with next 5, noting 2 changes nothing, and noting 9 makes it 10.
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    if (number == largestId) {
        numberingExhausted_ = true;  // there is no id after it to hand out
    } else {
        nextSpeakerId_ = std::max(nextSpeakerId_, number + 1);
    }
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
    // The whole seeding runs under one exclusive hold, so readers see the database either before
    // it or after it.
    const ExclusiveLock lock(lock_);
    if (mode == SpeakerInitializationMode::reset) {
        // The reset restarts numbering from the speakers it keeps. In reset mode, a collision with
        // a kept permanent speaker then reaches the last branch below, which skips it while
        // `preserveIfPermanent` is set.
        resetLocked(preserveIfPermanent);
    }
    for (const std::shared_ptr<Speaker>& speaker : speakers) {
        // Null entries are skipped without a log.
        if (!speaker) {
            continue;
        }
        const std::string& id = speaker->id();
        const std::size_t embeddingCount = speaker->currentEmbedding().size();
        if (embeddingCount != static_cast<std::size_t>(embeddingSize)) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " + std::to_string(embeddingCount));
            continue;
        }
        if (!storable(speaker->currentEmbedding(), speaker->rawEmbeddings())) {
            logger_.warning("Skipping speaker " + id + " - embedding with NaN, infinite or no magnitude");
            continue;
        }
        // `kept` names the object whose history count is logged: the incoming speaker, or the
        // existing one after a merge.
        std::shared_ptr<Speaker> kept = speaker;
        if (const auto stored = speakerDatabase_.find(id); stored == speakerDatabase_.end()) {
            // The caller's object itself is stored, so later changes through either pointer are
            // shared.
            speakerDatabase_[id] = speaker;
        } else if (mode == SpeakerInitializationMode::skip) {
            logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
            continue;
        } else if (mode == SpeakerInitializationMode::merge) {
            Speaker& existing = *stored->second;
            if (existing.isPermanent() && preserveIfPermanent) {
                logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id() +
                                " because the existing speaker is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            // The incoming speaker is folded into the stored one under the incoming name; the
            // stored object stays in the database and the caller's object does not.
            existing.mergeWith(*speaker, speaker->name());
            kept = stored->second;
        } else {
            // Every other mode, reset included, replaces the stored pointer unless that speaker is
            // permanent and protected.
            if (stored->second->isPermanent() && preserveIfPermanent) {
                logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            stored->second = speaker;
        }
        // Numbering only ever rises here: ids retired by removal or merging stay retired.
        noteNumericIdLocked(id);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(kept->rawEmbeddings().size()) +
                     " raw embeddings");
    }

    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// MARK: - Reassignment and reset

bool SpeakerManager::reassignSegment(UUID segmentId, const std::string& from, const std::string& to) {
    // When `from` equals `to`, both iterators name one speaker and the entry ends up moved to the
    // end of its own history.
    const ExclusiveLock lock(lock_);
    const auto source = speakerDatabase_.find(from);
    const auto target = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // Both histories are edited as copies and written back whole; main embeddings, durations and
    // `updatedAt` are left as they are.
    std::vector<RawEmbedding> sourceHistory = source->second->rawEmbeddings();
    // Only the first entry with that segment id moves; duplicates stay with the source.
    const auto entry = std::ranges::find(sourceHistory, segmentId, &RawEmbedding::segmentId);
    if (entry == sourceHistory.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    const RawEmbedding moved = *entry;
    sourceHistory.erase(entry);
    source->second->setRawEmbeddings(std::move(sourceHistory));
    std::vector<RawEmbedding> targetHistory = target->second->rawEmbeddings();
    targetHistory.push_back(moved);
    target->second->setRawEmbeddings(std::move(targetHistory));
    logger_.info("✅ Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

void SpeakerManager::reset(bool keepIfPermanent) {
    const ExclusiveLock lock(lock_);
    resetLocked(keepIfPermanent);
}

void SpeakerManager::resetLocked(bool keepIfPermanent) {
    if (keepIfPermanent) {
        // When asked, only permanent speakers survive; otherwise the map is emptied.
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second->isPermanent(); });
    } else {
        speakerDatabase_.clear();
    }
    // Numbering restarts after the speakers kept.
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
    numberingExhausted_ = false;
    // For example, keeping permanent "4" and "alice" leaves next 5 and highest 4, while keeping
    // nothing leaves next 1 and highest 0. A kept speaker whose id is the largest id sets the
    // exhausted flag again.
    for (const auto& [id, speaker] : speakerDatabase_) {
        noteNumericIdLocked(id);
    }
    logger_.info("Speaker database reset");
}

}  // namespace Tervane
