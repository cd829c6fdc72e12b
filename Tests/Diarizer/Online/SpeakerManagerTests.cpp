/*
 * Tests for the online speaker database: assigning embeddings to new or existing speakers by
 * cosine distance, refusing sizes and values it cannot compare, seeding known speakers in each
 * initialization mode, keeping numeric ids unique until a reset, merging, removal, reset, segment
 * reassignment and statistics. The `axis` and `atDistanceFromAxis0` helpers build vectors whose
 * cosine distances are known exactly, so each threshold test can place a voice just inside or
 * outside a boundary. `LogCapture` collects the manager's log lines, so many tests also check the
 * exact messages. A final test runs assignment, reads, merges and pruning from several threads at
 * once and checks the database stays consistent.
 */
#include "Support/CapturingLogSink.hpp"

#include <Tervane/Diarizer/Online/SpeakerManager.hpp>
#include <Tervane/Diarizer/Online/SpeakerUtilities.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Tervane;
using namespace Tervane::Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serves both as the distance reported when nothing matches and as a non-finite embedding value.
constexpr float infinity = std::numeric_limits<float>::infinity();

// Two different axes are orthogonal, so their cosine distance is exactly 1, and scaling by `value`
// leaves the direction unchanged.
std::vector<float> axis(std::size_t index, float value = 1.0F) {
    std::vector<float> vector(SpeakerManager::embeddingSize, 0.0F);
    vector[index] = value;
    return vector;
}

/// A unit vector in the plane of axes 0 and 1 at `cosine` from axis 0, so its distance from
/// axis 0 is 1 − cosine.
std::vector<float> atDistanceFromAxis0(float distance) {
    // For a distance of 0.1 the cosine is 0.9, and the second component sqrt(1 − 0.81) ≈ 0.436
    // keeps the vector at unit length.
    std::vector<float> vector(SpeakerManager::embeddingSize, 0.0F);
    const float cosine = 1 - distance;
    vector[0] = cosine;
    vector[1] = std::sqrt(1 - cosine * cosine);
    return vector;
}

// A seed speaker with 10 s of speech along the given axis and the name "Known " followed by its
// id.
std::shared_ptr<Speaker> known(const std::string& id, std::size_t direction = 0, bool permanent = false) {
    auto speaker = std::make_shared<Speaker>(id, "Known " + id, axis(direction), 10.0F);
    speaker->setPermanent(permanent);
    return speaker;
}

// MARK: - Assignment

TEST(SpeakerManager, CreatesNumberedSpeakersAndAssignsCloseOnes) {
    LogCapture log;
    // As the tests below show, a distance up to 0.84 joins an existing speaker. A close match at
    // 0.1 also updates the embedding, while one at 0.7 only adds duration. Segments shorter than
    // 1.0 s may not create a speaker.
    SpeakerManager manager(0.84F, 0.56F, 1.0F, 2.0F);

    // The stored embedding is normalised, so three times axis 0 is kept as axis 0.
    const std::shared_ptr<Speaker> first = manager.assignSpeaker(axis(0, 3.0F), 2.0F);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name(), "Speaker 1");
    EXPECT_EQ(first->currentEmbedding(), axis(0));
    EXPECT_EQ(first->duration(), 2.0F);
    EXPECT_EQ(first->rawEmbeddings().size(), 1U);

    const std::shared_ptr<Speaker> second = manager.assignSpeaker(axis(1), 1.0F);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id(), "2");

    // Close to speaker 1: the stored object itself comes back, updated.
    const std::shared_ptr<Speaker> again = manager.assignSpeaker(atDistanceFromAxis0(0.1F), 3.0F);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->duration(), 5.0F);
    EXPECT_EQ(first->updateCount(), 2);
    EXPECT_EQ(first->rawEmbeddings().size(), 2U);

    EXPECT_EQ(manager.speakerCount(), 2);
    EXPECT_EQ(manager.nextSpeakerId(), 3);
    EXPECT_EQ(manager.highestSpeakerId(), 2);
    // The first speaker had nothing to compare with, hence inf. The second lies at distance 1.0
    // from it, since the two axes are orthogonal.
    EXPECT_THAT(log->messages("SpeakerManager"),
                ElementsAre("Created new speaker 1 (distance to closest: inf)",
                            "Created new speaker 2 (distance to closest: 1.0)"));
}

TEST(SpeakerManager, RefusesShortSegmentsAndWrongSizes) {
    LogCapture log;
    SpeakerManager manager(0.84F, 0.56F, 1.0F, 2.0F);
    // 0.5 s is below the shortest segment allowed to create a speaker; the vector of 10 values has
    // the wrong size.
    EXPECT_EQ(manager.assignSpeaker(axis(0), 0.5F), nullptr);
    EXPECT_EQ(manager.assignSpeaker(std::vector<float>(10, 1.0F), 5.0F), nullptr);
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_THAT(log->messages("SpeakerManager"),
                ElementsAre("Audio segment too short (0.5s) to create new speaker", "Invalid embedding size: 10"));

    // A short segment still joins a speaker it is close to.
    const auto speaker = manager.assignSpeaker(axis(0), 1.0F);
    EXPECT_EQ(manager.assignSpeaker(axis(0), 0.25F), speaker);
}

TEST(SpeakerManager, ADistanceEqualToTheThresholdMatchesInFindButNotInAssign) {
    SpeakerManager manager;
    manager.assignSpeaker(axis(0), 2.0F);
    // Orthogonal unit vectors are exactly 1 apart.
    const auto [id, distance] = manager.findSpeaker(axis(1), 1.0F);
    EXPECT_EQ(id, "1");
    EXPECT_EQ(distance, 1.0F);
    const auto [none, far] = manager.findSpeaker(axis(1), 0.99F);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(far, infinity);

    // With 1.0 as the thresholds, assignment needs a distance strictly below 1.0, so the
    // orthogonal voice becomes new speaker 2.
    const auto assigned = manager.assignSpeaker(axis(1), 2.0F, 1.0F, 1.0F);
    ASSERT_NE(assigned, nullptr);
    EXPECT_EQ(assigned->id(), "2");
}

TEST(SpeakerManager, AMatchBeyondTheEmbeddingThresholdOnlyGainsDuration) {
    SpeakerManager manager(0.84F, 0.56F, 1.0F, 2.0F);
    const auto speaker = manager.assignSpeaker(axis(0), 2.0F);
    const std::vector<float> before = speaker->currentEmbedding();

    // 0.7 lies inside the 0.84 match distance but too far for an update, so only the duration
    // grows (2 + 1.5 = 3.5) while the embedding, history and update count stay as they were.
    EXPECT_EQ(manager.assignSpeaker(atDistanceFromAxis0(0.7F), 1.5F), speaker);
    EXPECT_EQ(speaker->duration(), 3.5F);
    EXPECT_EQ(speaker->currentEmbedding(), before);
    EXPECT_EQ(speaker->rawEmbeddings().size(), 1U);
    EXPECT_EQ(speaker->updateCount(), 1);
}

TEST(SpeakerManager, FindsMatchingSpeakersClosestFirst) {
    SpeakerManager manager;
    manager.upsertSpeaker("far", atDistanceFromAxis0(0.5F), 1.0F);
    manager.upsertSpeaker("near", atDistanceFromAxis0(0.1F), 1.0F);
    manager.upsertSpeaker("off", axis(2), 1.0F);
    // "near" at 0.1 and "far" at 0.5 fall within 0.6; "off" at distance 1 does not. Matches come
    // back closest first.
    const auto matches = manager.findMatchingSpeakers(axis(0), 0.6F);
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].first, "near");
    EXPECT_EQ(matches[1].first, "far");
    // The predicate keeps three-letter ids, and the result is in id order.
    EXPECT_THAT(manager.findSpeakers([](const Speaker& s) { return s.id().size() == 3; }), ElementsAre("far", "off"));
}

/// Vectors the database cannot compare, by what is wrong with them.
std::vector<std::pair<std::string, std::vector<float>>> uncomparableEmbeddings() {
    // NaN in one component, an infinite component of either sign, and a zero vector with no
    // magnitude to normalise: none gives a usable cosine distance.
    std::vector<float> nan = axis(0);
    nan[7] = std::nanf("");
    return {{"NaN", nan},
            {"+infinity", axis(3, infinity)},
            {"-infinity", axis(3, -infinity)},
            {"all zeros", std::vector<float>(SpeakerManager::embeddingSize, 0.0F)}};
}

TEST(SpeakerManager, RefusesVectorsItCannotCompareWhereverTheyWouldEnter) {
    for (const auto& [what, bad] : uncomparableEmbeddings()) {
        SCOPED_TRACE(what);
        LogCapture log;
        SpeakerManager manager;
        // Speaker 1 is a clean reference that none of the bad inputs below may replace, alter or
        // push aside.
        const auto clean = manager.assignSpeaker(axis(0), 2.0F);

        EXPECT_EQ(manager.assignSpeaker(bad, 2.0F), nullptr);
        manager.upsertSpeaker("up", bad, 1.0F);
        manager.upsertSpeaker("1", bad, 1.0F);
        manager.initializeKnownSpeakers({std::make_shared<Speaker>("seed", std::nullopt, bad)});
        manager.initializeKnownSpeakers({std::make_shared<Speaker>("1", std::nullopt, bad)},
                                        SpeakerInitializationMode::overwrite);

        // After assign, two upserts and two seedings, only the clean speaker remains, unchanged.
        // The refused inputs did not advance the next id beyond 2.
        EXPECT_THAT(manager.speakerIds(), ElementsAre("1"));
        EXPECT_EQ(manager.getSpeaker("1"), clean);
        EXPECT_EQ(clean->currentEmbedding(), axis(0));
        EXPECT_EQ(manager.nextSpeakerId(), 2);
        const std::vector<std::string> messages = log->messages("SpeakerManager");
        // The assignment logs its refusal once and the seed named "seed" is skipped once.
        EXPECT_EQ(std::ranges::count(messages, "Refusing embedding with NaN, infinite or no magnitude"), 1);
        EXPECT_EQ(std::ranges::count(messages, "Skipping speaker seed - embedding with NaN, infinite or no magnitude"),
                  1);
        // The same clean voice keeps its speaker.
        EXPECT_EQ(manager.assignSpeaker(axis(0), 2.0F), clean);
    }

    // A history entry holding NaN would poison the main embedding the history averages to.
    SpeakerManager manager;
    std::vector<float> nan = axis(1);
    nan[0] = std::nanf("");
    // The entry is built from a clean vector, and only its stored embedding is then replaced with
    // NaN. Upserting with that history is refused as a whole, so speaker "h" is never stored.
    RawEmbedding poisoned(UUID::random(), axis(1));
    poisoned.embedding = nan;
    manager.upsertSpeaker("h", axis(1), 1.0F, {poisoned});
    EXPECT_FALSE(manager.hasSpeaker("h"));
}

TEST(SpeakerManager, AnInvalidStoredSpeakerNeverWinsTheClosestSpeakerSearch) {
    for (const auto& [what, bad] : uncomparableEmbeddings()) {
        SCOPED_TRACE(what);
        SpeakerManager manager;
        // "0" sorts first, so before any fair speaker; its vector is set behind the database's back.
        manager.upsertSpeaker("0", axis(9), 1.0F);
        manager.getSpeaker("0")->setCurrentEmbedding(bad);

        const auto voice = manager.assignSpeaker(axis(0), 2.0F);
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(manager.assignSpeaker(atDistanceFromAxis0(0.1F), 2.0F), voice);
        EXPECT_EQ(manager.findSpeaker(axis(0)).first, voice->id());
        // Threshold 2.0 covers every cosine distance between valid vectors, so only the corrupt
        // speaker can be missing from the one match.
        const auto matches = manager.findMatchingSpeakers(axis(0), 2.0F);
        ASSERT_EQ(matches.size(), 1U);
        EXPECT_EQ(matches[0].first, voice->id());
        // Even a mergeable-pair threshold of 2.5 finds no pair, because the corrupt speaker is
        // never compared.
        EXPECT_THAT(manager.findMergeablePairs(2.5F), IsEmpty());
        const auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), manager.getSpeakerList());
        ASSERT_TRUE(closest.has_value());
        EXPECT_EQ(closest->first, voice);
        // The corrupt speaker stays stored; it is only skipped in every closest-speaker search.
        EXPECT_EQ(manager.speakerCount(), 2);
    }
}

// MARK: - Seeding, upserts, numbering

TEST(SpeakerManager, SeedingContinuesNumberingAfterTheLargestNumericId) {
    LogCapture log;
    SpeakerManager manager;
    // The next id is one above the largest numeric id, 3; the non-numeric "alice" does not count.
    manager.initializeKnownSpeakers({known("3", 0), known("alice", 1)});
    EXPECT_EQ(manager.nextSpeakerId(), 4);
    EXPECT_EQ(manager.highestSpeakerId(), 3);
    EXPECT_THAT(manager.speakerIds(), ElementsAre("3", "alice"));
    EXPECT_EQ(log->messages("SpeakerManager").back(), "Initialized with 2 known speakers, next ID will be: 4");

    const auto created = manager.assignSpeaker(axis(5), 2.0F);
    EXPECT_EQ(created->id(), "4");
    // A speaker with an embedding of the wrong size is skipped.
    manager.initializeKnownSpeakers({std::make_shared<Speaker>("9", std::nullopt, std::vector<float>{1.0F})},
                                    SpeakerInitializationMode::merge);
    EXPECT_FALSE(manager.hasSpeaker("9"));
    EXPECT_EQ(manager.nextSpeakerId(), 5);  // speakers already held still count
}

// Skip keeps the stored speaker. Overwrite replaces it, unless it is permanent and permanence is
// preserved. Merge adds the incoming history to the stored speaker, giving two raw embeddings,
// under the same exception. Reset keeps a preserved permanent speaker and otherwise takes the
// incoming one.
TEST(SpeakerManager, SeedingModesAndPermanence) {
    struct Case {
        SpeakerInitializationMode mode;
        bool storedIsPermanent;
        bool preserve;
        const char* stored;  // "old", "new" or "merged"
    };
    const std::vector<Case> cases = {
        {SpeakerInitializationMode::skip, false, false, "old"},
        {SpeakerInitializationMode::overwrite, false, true, "new"},
        {SpeakerInitializationMode::overwrite, true, true, "old"},
        {SpeakerInitializationMode::overwrite, true, false, "new"},
        {SpeakerInitializationMode::merge, false, true, "merged"},
        {SpeakerInitializationMode::merge, true, true, "old"},
        {SpeakerInitializationMode::reset, true, true, "old"},
        {SpeakerInitializationMode::reset, false, true, "new"},
    };
    for (const Case& c : cases) {
        SpeakerManager manager;
        const auto old = known("1", 0, c.storedIsPermanent);
        old->addRawEmbedding(RawEmbedding(UUID::random(), axis(0)));
        manager.initializeKnownSpeakers({old});
        const auto incoming = known("1", 1);
        incoming->addRawEmbedding(RawEmbedding(UUID::random(), axis(1)));

        manager.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        const auto stored = manager.getSpeaker("1");
        const std::string expected = c.stored;
        // The mode's numeric value and the expected outcome label each failing case.
        const auto label = std::to_string(static_cast<int>(c.mode)) + " " + expected;
        if (expected == "new") {
            EXPECT_EQ(stored, incoming) << label;
        } else {
            EXPECT_EQ(stored, old) << label;
            EXPECT_EQ(stored->rawEmbeddings().size(), expected == "merged" ? 2U : 1U) << label;
        }
    }
}

TEST(SpeakerManager, UpsertInsertsOrUpdatesAndRaisesNumbering) {
    LogCapture log;
    SpeakerManager manager;
    // A newly inserted speaker is named after its id, its embedding is normalised, and a numeric
    // id of 7 moves numbering on to 8.
    manager.upsertSpeaker("7", axis(0, 2.0F), 3.0F);
    EXPECT_EQ(manager.getSpeaker("7")->name(), "7");
    EXPECT_EQ(manager.getSpeaker("7")->currentEmbedding(), axis(0));
    EXPECT_EQ(manager.nextSpeakerId(), 8);
    EXPECT_EQ(manager.highestSpeakerId(), 7);

    manager.makeSpeakerPermanent("7");
    // Passes an empty history and an update count of 3.
    manager.upsertSpeaker("7", axis(1, 2.0F), 4.0F, {}, 3);
    const auto updated = manager.getSpeaker("7");
    EXPECT_EQ(updated->currentEmbedding(), axis(1, 2.0F));  // an update stores the embedding as given
    EXPECT_EQ(updated->duration(), 4.0F);
    EXPECT_EQ(updated->updateCount(), 3);
    EXPECT_TRUE(updated->isPermanent());  // an update never clears permanence
    EXPECT_THAT(log->messages("SpeakerManager"),
                ElementsAre("Inserted new speaker: 7", "Marking speaker 7 as permanent.", "Updated existing speaker: 7"));
}

// Speakers 1–5 are created, 4 and 5 removed and 3 merged into 2. Numbering stays at 6 through
// seeding in skip, merge and overwrite modes and through an upsert of "2".
TEST(SpeakerManager, ANumericIdIsNeverHandedOutTwiceBeforeAReset) {
    SpeakerManager manager;
    for (std::size_t i = 0; i < 5; ++i) {
        manager.assignSpeaker(axis(i), 2.0F);
    }
    manager.removeSpeaker("4");
    manager.removeSpeaker("5");
    manager.mergeSpeaker("3", "2");
    const std::shared_ptr<Speaker> alice = known("alice", 10);
    for (const auto mode : {SpeakerInitializationMode::skip, SpeakerInitializationMode::merge,
                            SpeakerInitializationMode::overwrite}) {
        manager.initializeKnownSpeakers({alice}, mode);
        EXPECT_EQ(manager.nextSpeakerId(), 6) << static_cast<int>(mode);
    }
    manager.upsertSpeaker("2", axis(1), 1.0F);
    EXPECT_EQ(manager.assignSpeaker(axis(20), 2.0F)->id(), "6");
    EXPECT_EQ(manager.highestSpeakerId(), 6);

    // Only a reset starts numbering again, after whatever it keeps.
    manager.initializeKnownSpeakers({alice}, SpeakerInitializationMode::reset, false);
    EXPECT_EQ(manager.assignSpeaker(axis(21), 2.0F)->id(), "1");
}

TEST(SpeakerManager, NoSpeakerIsCreatedOnceTheLargestIdIsTaken) {
    // The largest int64 as an id leaves no number for a new speaker. Each case takes that id
    // differently: by upsert, by seeding, or by creation right after the id one below it, which
    // hands out the largest id itself.
    const std::string largest = std::to_string(std::numeric_limits<std::int64_t>::max());
    const std::string belowLargest = std::to_string(std::numeric_limits<std::int64_t>::max() - 1);
    struct Case {
        const char* how;
        std::function<void(SpeakerManager&)> takeIds;
        std::size_t speakersAfterwards;
    };
    const std::vector<Case> cases = {
        {"upserted", [&](SpeakerManager& m) { m.upsertSpeaker(largest, axis(0), 1.0F); }, 1},
        {"seeded", [&](SpeakerManager& m) { m.initializeKnownSpeakers({known(largest, 0)}); }, 1},
        {"created after the one below",
         [&](SpeakerManager& m) {
             m.upsertSpeaker(belowLargest, axis(1), 1.0F);
             ASSERT_EQ(m.assignSpeaker(axis(0), 2.0F)->id(), largest);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        LogCapture log;
        SpeakerManager manager;
        c.takeIds(manager);
        const std::shared_ptr<Speaker> holder = manager.getSpeaker(largest);
        ASSERT_NE(holder, nullptr);

        // Axis 30 is far from every stored voice, so a new speaker would be needed. None is
        // created, and the holder of the largest id is untouched.
        EXPECT_EQ(manager.assignSpeaker(axis(30), 2.0F), nullptr);
        EXPECT_EQ(manager.getSpeaker(largest), holder);
        EXPECT_EQ(holder->currentEmbedding(), axis(0));
        EXPECT_EQ(manager.speakerCount(), static_cast<int>(c.speakersAfterwards));
        EXPECT_EQ(log->messages("SpeakerManager").back(),
                  "Cannot create new speaker: numeric speaker ids are exhausted (reset the database)");
        // A voice close to a known speaker is still recognised.
        EXPECT_EQ(manager.assignSpeaker(axis(0), 2.0F), holder);

        // A reset frees the numbering, so the next new speaker is "1" again.
        manager.reset();
        EXPECT_EQ(manager.assignSpeaker(axis(30), 2.0F)->id(), "1");
    }
}

// MARK: - Merging, removal, reset

TEST(SpeakerManager, MergeablePairsAndMerging) {
    // The 0.5 here is the distance below which pairs count as mergeable. Speakers 1 and 2 lie 0.2
    // apart; speaker 3 lies 1 away from both.
    SpeakerManager manager(0.5F);
    manager.upsertSpeaker("1", axis(0), 1.0F);
    manager.upsertSpeaker("2", atDistanceFromAxis0(0.2F), 2.0F);
    manager.upsertSpeaker("3", axis(2), 1.0F);
    EXPECT_THAT(manager.findMergeablePairs(), ElementsAre(SpeakerManager::MergeablePair{"2", "1"}));
    // A permanent speaker becomes the destination, so the pair flips. With both permanent no pair
    // is offered, unless the second argument, false, stops permanent speakers being excluded.
    manager.makeSpeakerPermanent("2");
    EXPECT_THAT(manager.findMergeablePairs(), ElementsAre(SpeakerManager::MergeablePair{"1", "2"}));
    manager.makeSpeakerPermanent("1");
    EXPECT_THAT(manager.findMergeablePairs(), IsEmpty());
    EXPECT_THAT(manager.findMergeablePairs(std::nullopt, false), ElementsAre(SpeakerManager::MergeablePair{"1", "2"}));

    // A permanent source stays put unless asked otherwise.
    manager.mergeSpeaker("2", "1", "Both");
    EXPECT_EQ(manager.speakerCount(), 3);
    manager.mergeSpeaker("2", "1", "Both", false);
    EXPECT_FALSE(manager.hasSpeaker("2"));
    EXPECT_EQ(manager.getSpeaker("1")->name(), "Both");
    EXPECT_EQ(manager.getSpeaker("1")->duration(), 3.0F);
    // Merging into a missing speaker or into itself leaves the source in place.
    manager.mergeSpeaker("3", "missing");
    manager.mergeSpeaker("3", "3");
    EXPECT_TRUE(manager.hasSpeaker("3"));
}

TEST(SpeakerManager, RemovalKeepsPermanentSpeakersWhenAsked) {
    LogCapture log;
    SpeakerManager manager;
    const Date now = std::chrono::system_clock::now();
    // Both speakers were last active two hours ago, beyond the one-hour limit used below; the
    // final true marks "kept" permanent.
    manager.upsertSpeaker("old", axis(0), 1.0F, {}, 1, std::nullopt, now - std::chrono::hours(2));
    manager.upsertSpeaker("kept", axis(1), 1.0F, {}, 1, std::nullopt, now - std::chrono::hours(2), true);
    manager.upsertSpeaker("fresh", axis(2), 1.0F);

    manager.removeSpeakersInactive(3600.0);
    EXPECT_THAT(manager.speakerIds(), ElementsAre("fresh", "kept"));
    manager.removeSpeaker("kept");
    manager.removeSpeaker("nobody");
    // The predicate matches every speaker, yet the permanent one survives until false is passed as
    // the second argument.
    manager.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_THAT(manager.speakerIds(), ElementsAre("kept"));
    manager.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager.speakerCount(), 0);

    const std::vector<std::string> messages = log->messages("SpeakerManager");
    // The first three messages are the insert logs, so only removals are compared.
    const std::vector<std::string> removals(messages.begin() + 3, messages.end());
    EXPECT_THAT(removals, ElementsAre("Removing speaker old due to inactivity",
                                      "Failed to remove speaker: kept (Speaker is permanent)",
                                      "Failed to remove speaker: nobody (Speaker not found)",
                                      "Removing speaker fresh based on predicate",
                                      "Removing speaker kept based on predicate"));
}

TEST(SpeakerManager, ResetRestartsNumberingAfterTheKeptSpeakers) {
    SpeakerManager manager;
    for (std::size_t i = 0; i < 4; ++i) {
        manager.assignSpeaker(axis(i), 2.0F);
    }
    manager.makeSpeakerPermanent("2");
    // Passing true keeps the permanent speaker 2, and numbering continues at 3 after it. A plain
    // reset clears everything and restarts at 1, with 0 as the highest id.
    manager.reset(true);
    EXPECT_THAT(manager.speakerIds(), ElementsAre("2"));
    EXPECT_EQ(manager.nextSpeakerId(), 3);
    EXPECT_THAT(manager.permanentSpeakerIds(), ElementsAre("2"));
    manager.resetPermanentFlags();
    EXPECT_THAT(manager.permanentSpeakerIds(), IsEmpty());
    manager.reset();
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    EXPECT_EQ(manager.highestSpeakerId(), 0);
}

TEST(SpeakerManager, ReassignsOneSegmentWithoutRecomputing) {
    LogCapture log;
    SpeakerManager manager;
    const auto one = manager.assignSpeaker(axis(0), 2.0F);
    const auto two = manager.assignSpeaker(axis(1), 2.0F);
    const UUID segment = one->rawEmbeddings().front().segmentId;

    // The history entry moves to speaker 2, but speaker 2's main embedding is not recomputed and
    // stays axis 1. Repeating the move fails because the segment is gone, and an unknown target
    // fails too.
    EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(one->rawEmbeddings().empty());
    EXPECT_EQ(two->rawEmbeddings().size(), 2U);
    EXPECT_EQ(two->currentEmbedding(), axis(1));
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "9"));
    const std::vector<std::string> messages = log->messages("SpeakerManager");
    // The last three log lines hold the successful move and the two failed ones, in that order.
    EXPECT_EQ(messages[messages.size() - 3], "✅ Reassigned segment " + segment.uuidString() + " from 1 to 2");
    EXPECT_EQ(messages[messages.size() - 2], "Segment " + segment.uuidString() + " not found in speaker 1");
    EXPECT_EQ(messages.back(), "One or both speakers not found: from=1, to=9");
}

TEST(SpeakerManager, GlobalStats) {
    LogCapture log;
    SpeakerManager manager;
    // An empty database gives default-constructed statistics.
    EXPECT_EQ(manager.getGlobalSpeakerStats(), SpeakerManager::GlobalSpeakerStats{});
    manager.assignSpeaker(axis(0), 2.0F);
    manager.assignSpeaker(axis(0), 2.0F);
    manager.upsertSpeaker("x", axis(1), 1.25F);
    const SpeakerManager::GlobalSpeakerStats stats = manager.getGlobalSpeakerStats();
    // Both axis-0 assignments land on speaker 1 (4 s), and "x" adds 1.25 s, for 5.25 s in total.
    // Only speaker 1 has a history, because the upsert passed none. The log shows the total with
    // one decimal.
    EXPECT_EQ(stats, (SpeakerManager::GlobalSpeakerStats{2, 5.25F, 0.15F, 1}));
    EXPECT_EQ(log->messages("SpeakerManager").back(),
              "Global stats - Speakers: 2, Duration: 5.2s, Avg confidence: 0.15, With history: 1");
}

// MARK: - Concurrency

TEST(SpeakerManager, StaysConsistentUnderConcurrentAssignReadAndMerge) {
    // Four writers each assign 400 noisy embeddings drawn from 12 axes, while one reader checks
    // every speaker it sees and one merger joins close pairs and prunes inactive speakers.
    SpeakerManager manager(0.3F, 0.2F, 0.5F, 1.0F);
    constexpr int voices = 12;
    constexpr int rounds = 400;
    std::atomic<int> assigned{0};
    std::atomic<bool> inconsistent{false};

    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each writer seeds its generator with its own index, so its sequence is repeatable.
            std::mt19937 random(static_cast<unsigned>(t));
            std::normal_distribution<float> noise(0.0F, 0.02F);
            for (int round = 0; round < rounds; ++round) {
                std::vector<float> embedding = axis(static_cast<std::size_t>(random() % voices));
                for (float& value : embedding) {
                    value += noise(random);
                }
                if (manager.assignSpeaker(embedding, 1.0F)) {
                    ++assigned;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < rounds; ++round) {
            for (const auto& [id, speaker] : manager.getAllSpeakers()) {
                const std::vector<float> embedding = speaker->currentEmbedding();
                const std::size_t history = speaker->rawEmbeddings().size();
                // A map key must match its speaker's id, embeddings must keep 256 values, and a
                // history must never exceed its cap, even while writers and the merger change
                // speakers.
                if (id != speaker->id() || embedding.size() != 256U || history > Speaker::maxRawEmbeddings) {
                    inconsistent = true;
                }
                (void)speaker->toSendable();
            }
            (void)manager.getGlobalSpeakerStats();
            (void)manager.findSpeaker(axis(0));
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < rounds / 4; ++round) {
            for (const SpeakerManager::MergeablePair& pair : manager.findMergeablePairs(1.05F)) {
                manager.mergeSpeaker(pair.speakerToMerge, pair.destination);
            }
            if (round % 10 == 0) {
                manager.removeSpeakersInactive(3600.0);
            }
        }
    });
    // Clearing the vector joins every thread before the checks run.
    threads.clear();

    EXPECT_FALSE(inconsistent);
    // Every one of the 1600 assignments must return a speaker, whatever merges run concurrently.
    EXPECT_EQ(assigned.load(), 4 * rounds);
    const auto speakers = manager.getAllSpeakers();
    EXPECT_EQ(static_cast<int>(speakers.size()), manager.speakerCount());
    std::set<std::string> ids;
    for (const auto& [id, speaker] : speakers) {
        ids.insert(speaker->id());
        // Every id must be numeric and below the next id, and every main embedding must stay unit
        // length.
        const std::optional<std::int64_t> number = parseSpeakerNumber(id);
        ASSERT_TRUE(number.has_value()) << id;
        EXPECT_LT(*number, manager.nextSpeakerId());
        EXPECT_LE(speaker->rawEmbeddings().size(), Speaker::maxRawEmbeddings);
        const std::vector<float> embedding = speaker->currentEmbedding();
        EXPECT_NEAR(std::sqrt(std::inner_product(embedding.begin(), embedding.end(), embedding.begin(), 0.0F)), 1.0F,
                    1e-4);
    }
    // Ids are unique across all surviving speakers.
    EXPECT_EQ(ids.size(), speakers.size());
    EXPECT_LE(manager.highestSpeakerId(), manager.nextSpeakerId() - 1);
    // Merging joins voices, so fewer speakers than voices may remain, but never none.
    EXPECT_GE(speakers.size(), 1U);
}

}  // namespace
