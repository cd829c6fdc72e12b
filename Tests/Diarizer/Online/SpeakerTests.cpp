/*
 * Exercises the online diarizer's speaker model and its helper functions through their public
 * calls and the log messages they emit. The Speaker tests cover construction defaults, the capped
 * raw-embedding history, how the main embedding is recomputed after adds, updates, removals and
 * merges, JSON encoding and decoding with range checks, and conversion to SendableSpeaker. The
 * SpeakerUtilities tests cover cosine distance, embedding validity and comparability, assignment
 * decisions, speaker creation, and the history and merge helpers. Tests that check logging open a
 * LogCapture first, so only messages from that test are counted.
 */
#include "Support/CapturingLogSink.hpp"

#include <Tervane/Diarizer/Online/Speaker.hpp>
#include <Tervane/Diarizer/Online/SpeakerUtilities.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Tervane;
using namespace Tervane::Testing;
using ::testing::ElementsAre;
using ::testing::PrintToString;

// Used to build poisoned vectors and as the result every cosineDistance call is expected to give
// for inputs it cannot compare.
constexpr float infinity = std::numeric_limits<float>::infinity();

/// A 256-value vector holding `value` at `index` and zeros elsewhere.
std::vector<float> axis(std::size_t index, float value = 1.0F, std::size_t size = 256) {
    // The index must be below size because operator[] does not check it. The tests pass other
    // sizes, such as 255 and 10, to build length mismatches.
    std::vector<float> vector(size, 0.0F);
    vector[index] = value;
    return vector;
}

// Tests build timestamps this way so that ordering and equality checks compare plain seconds
// offsets.
Date at(double secondsSinceReference) { return dateFromSecondsSinceReferenceDate(secondsSinceReference); }

// MARK: - Speaker

TEST(Speaker, ConstructionFillsTheMissingFieldsAndNormalisesTheEmbedding) {
    // A default speaker gets a random UUID string as its id, uses that id as its name, and starts
    // with an update count of 1.
    const Speaker anonymous;
    EXPECT_TRUE(UUID::fromString(anonymous.id()).has_value()) << anonymous.id();
    EXPECT_EQ(anonymous.name(), anonymous.id());
    EXPECT_EQ(anonymous.updateCount(), 1);
    EXPECT_TRUE(anonymous.rawEmbeddings().empty());
    EXPECT_FALSE(anonymous.isPermanent());
    EXPECT_EQ(anonymous.duration(), 0.0F);

    // (3, 4) has norm 5, so the stored embedding becomes (0.6, 0.8). The later checks show the
    // arguments set the name, creation date, update date and permanence in that order.
    const Speaker named("7", "Ada", {3.0F, 4.0F}, 2.5F, at(10), at(20), true);
    EXPECT_EQ(named.name(), "Ada");
    EXPECT_THAT(named.currentEmbedding(), ElementsAre(0.6F, 0.8F));
    EXPECT_EQ(named.createdAt(), at(10));
    EXPECT_EQ(named.updatedAt(), at(20));
    EXPECT_TRUE(named.isPermanent());

    // Equal and hashed by id alone.
    const Speaker sameId("7", "Someone else");
    // Equality and hashing look only at the id, so two speakers with different names still collide
    // in hashed containers.
    EXPECT_TRUE(named == sameId);
    EXPECT_EQ(std::hash<Speaker>{}(named), std::hash<Speaker>{}(sameId));
}

TEST(Speaker, TheFiftyFirstRawEmbeddingPushesOutTheOldest) {
    Speaker speaker("1");
    std::vector<UUID> segments;
    // Each entry lies along its own axis, so every entry has energy and differs from the others.
    for (int i = 0; i < 51; ++i) {
        segments.push_back(UUID::random());
        speaker.addRawEmbedding(RawEmbedding(segments.back(), axis(static_cast<std::size_t>(i))));
    }
    const std::vector<RawEmbedding> history = speaker.rawEmbeddings();
    // The history is capped at 50. The 51st add therefore evicts segments[0], leaving segments[1]
    // first.
    ASSERT_EQ(history.size(), 50U);
    EXPECT_EQ(history.front().segmentId, segments[1]);
    EXPECT_EQ(history.back().segmentId, segments[50]);

    // An entry without energy is not learnt from.
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), std::vector<float>(256, 0.0F)));
    // The all-zero vector was rejected, so the last entry is still segments[50] and the size stays
    // 50.
    EXPECT_EQ(speaker.rawEmbeddings().back().segmentId, segments[50]);
}

TEST(Speaker, TheMainEmbeddingIsTheHistoryMeanWithTheMovingAverageOnTop) {
    // With one unit entry matching the initial embedding, the history mean is axis(0) itself, so
    // the current embedding does not move.
    Speaker speaker("1", std::nullopt, axis(0));
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(0)));
    EXPECT_EQ(speaker.currentEmbedding(), axis(0));

    // The new vector (0, 2) is normalised to (0, 1) before it joins the history. The mean of the
    // two unit entries, normalised, is about (0.7071, 0.7071). Blending with weight 0.9 gives
    // (0.6364, 0.7364), with norm about 0.9733, so the result is about (0.654, 0.757).
    speaker.updateMainEmbedding(1.5F, axis(1, 2.0F), UUID::random(), 0.9F);
    // History mean (1, 1)/√2 normalised, then 0.9 × that + 0.1 × (0, 1), normalised again.
    const std::vector<float> current = speaker.currentEmbedding();
    const double mean = 1 / std::sqrt(2.0);
    const double x = 0.9 * mean;
    const double y = 0.9 * mean + 0.1;
    const double norm = std::hypot(x, y);
    EXPECT_NEAR(current[0], x / norm, 1e-6);
    EXPECT_NEAR(current[1], y / norm, 1e-6);
    // The duration adds 1.5 to the starting 0. Only updateMainEmbedding raised the count from 1 to
    // 2; addRawEmbedding did not.
    EXPECT_EQ(speaker.duration(), 1.5F);
    EXPECT_EQ(speaker.updateCount(), 2);
    ASSERT_EQ(speaker.rawEmbeddings().size(), 2U);
    EXPECT_EQ(speaker.rawEmbeddings().back().embedding, axis(1));

    // Too little energy changes nothing.
    speaker.updateMainEmbedding(1.0F, axis(2, 0.05F), UUID::random());
    // A magnitude of 0.05 fails the quality check, so the duration, the count and the history stay
    // as they were. The default blend weight is used here.
    EXPECT_EQ(speaker.updateCount(), 2);
    EXPECT_EQ(speaker.duration(), 1.5F);
}

TEST(Speaker, RemovingARawEmbeddingRecomputesTheMainEmbedding) {
    Speaker speaker("1");
    const UUID first = UUID::random();
    speaker.addRawEmbedding(RawEmbedding(first, axis(0)));
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(1)));
    // removeRawEmbedding returns the removed entry. The main embedding is recomputed from the
    // entry left, axis(1).
    const std::optional<RawEmbedding> removed = speaker.removeRawEmbedding(first);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->embedding, axis(0));
    EXPECT_EQ(speaker.currentEmbedding(), axis(1));
    // A second removal of the same segment finds nothing and returns an empty optional.
    EXPECT_FALSE(speaker.removeRawEmbedding(first).has_value());
}

TEST(Speaker, MergingKeepsTheFiftyNewestOldestFirst) {
    Speaker a("1", "A");
    Speaker b("2", "B");
    for (int i = 0; i < 30; ++i) {
        // a holds the even seconds 0 to 58, b the odd seconds 1 to 59.
        a.addRawEmbedding(RawEmbedding(UUID::random(), axis(0), at(2.0 * i)));
        b.addRawEmbedding(RawEmbedding(UUID::random(), axis(1), at(2.0 * i + 1)));
    }
    a.setDuration(3);
    b.setDuration(4);
    b.setUpdateCount(5);

    // The 60 combined entries are ordered by timestamp, and only the newest 50 are kept.
    a.mergeWith(b, "Merged");
    const std::vector<RawEmbedding> history = a.rawEmbeddings();
    ASSERT_EQ(history.size(), 50U);
    // The timestamps run from 0 to 59. Dropping the ten oldest, 0 to 9, leaves 10 at the front.
    EXPECT_EQ(history.front().timestamp, at(10));
    EXPECT_EQ(history.back().timestamp, at(59));
    EXPECT_TRUE(std::ranges::is_sorted(history, std::ranges::less{}, &RawEmbedding::timestamp));
    // Durations add, 3 + 4 = 7. Update counts add too: a's default 1 plus b's 5 gives 6.
    EXPECT_EQ(a.duration(), 7.0F);
    EXPECT_EQ(a.name(), "Merged");
    EXPECT_EQ(a.updateCount(), 6);

    // The next addition still pushes out the oldest entry.
    a.addRawEmbedding(RawEmbedding(UUID::random(), axis(2), at(100)));
    // The cap still holds after the merge, so one more add moves the front from 10 to 11.
    EXPECT_EQ(a.rawEmbeddings().front().timestamp, at(11));

    // Merging a speaker with itself neither deadlocks nor loses entries.
    Speaker alone("3");
    alone.addRawEmbedding(RawEmbedding(UUID::random(), axis(0)));
    alone.mergeWith(alone);
    // A self-merge appends the speaker's own history to itself, so the single entry appears twice.
    EXPECT_EQ(alone.rawEmbeddings().size(), 2U);
}

TEST(Speaker, JSONHoldsExactlyTheNineKeysAndRoundTrips) {
    Speaker speaker("alice", "Alice", {0.6F, 0.8F}, 12.25F, at(100.5), at(200.25), true);
    const UUID segment = UUID::random();
    speaker.addRawEmbedding(RawEmbedding(segment, {0.6F, 0.8F}, at(150)));
    // setCurrentEmbedding stores the vector as given, without normalising it, which is why the
    // decode below keeps (0.1, 0.2).
    speaker.setCurrentEmbedding({0.1F, 0.2F});

    const nlohmann::json json = speaker.toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    std::ranges::sort(keys);
    // The keys are sorted first, so the check does not depend on the order in which json.items()
    // returns them.
    EXPECT_THAT(keys, ElementsAre("createdAt", "currentEmbedding", "duration", "id", "isPermanent", "name",
                                  "rawEmbeddings", "updateCount", "updatedAt"));
    // Floats are written by their shortest text.
    EXPECT_EQ(json["currentEmbedding"].dump(), "[0.1,0.2]");
    // Dates are written as double seconds since the reference date.
    EXPECT_EQ(json["createdAt"], 100.5);
    // Segment ids are written in their uuidString text form.
    EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], segment.uuidString());

    // Decoding from dump() and parse() tests a full round trip through text rather than through
    // the in-memory JSON object.
    const std::shared_ptr<Speaker> decoded = Speaker::fromJSON(nlohmann::json::parse(json.dump()));
    EXPECT_EQ(decoded->id(), "alice");
    EXPECT_EQ(decoded->name(), "Alice");
    EXPECT_THAT(decoded->currentEmbedding(), ElementsAre(0.1F, 0.2F));  // kept as stored, not normalised
    EXPECT_EQ(decoded->duration(), 12.25F);
    EXPECT_EQ(decoded->createdAt(), at(100.5));
    // Stored dates are double seconds: exact to well under a microsecond.
    EXPECT_LT(std::chrono::abs(decoded->updatedAt() - speaker.updatedAt()), std::chrono::microseconds(1));
    EXPECT_EQ(decoded->updateCount(), speaker.updateCount());
    EXPECT_EQ(decoded->rawEmbeddings(), speaker.rawEmbeddings());
    EXPECT_TRUE(decoded->isPermanent());

    // Dropping any one of the nine keys must make decoding throw, so every field is required.
    for (const std::string& key : keys) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW((void)Speaker::fromJSON(missing), nlohmann::json::exception) << key;
    }
    nlohmann::json badSegment = json;
    badSegment["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    // A segment id that is not a UUID raises other_error rather than a type or key error.
    EXPECT_THROW((void)Speaker::fromJSON(badSegment), nlohmann::json::other_error);

    // NaN would be written as null and lost; encoding refuses it instead.
    speaker.setCurrentEmbedding({std::nanf(""), 0.0F});
    EXPECT_THROW((void)speaker.toJSON(), nlohmann::json::other_error);
}

TEST(Speaker, IgnoresEmbeddingsHoldingNaNOrInfinity) {
    LogCapture log;
    Speaker speaker("1", "One", axis(0), 2.0F);
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(0)));
    std::vector<float> nan = axis(1);
    nan[5] = std::nanf("");
    // Each of the three vectors is passed to both updateMainEmbedding and addRawEmbedding, giving
    // the six log messages checked below.
    const std::vector<std::vector<float>> poisoned = {nan, axis(1, infinity), axis(1, -infinity)};
    for (const std::vector<float>& embedding : poisoned) {
        speaker.updateMainEmbedding(3.0F, embedding, UUID::random());
        speaker.addRawEmbedding(RawEmbedding(UUID::random(), embedding));
    }
    // Every poisoned call was ignored, so the embedding, history, duration and count keep their
    // initial values.
    EXPECT_EQ(speaker.currentEmbedding(), axis(0));
    EXPECT_EQ(speaker.rawEmbeddings().size(), 1U);
    EXPECT_EQ(speaker.duration(), 2.0F);
    EXPECT_EQ(speaker.updateCount(), 1);
    EXPECT_EQ(log->messages("Speaker").size(), 2 * poisoned.size());
    EXPECT_EQ(log->messages("Speaker").front(), "Ignoring embedding that contains NaN or Inf");

    // JSON cannot hold NaN or infinity, but a number beyond the float range would become one.
    nlohmann::json json = speaker.toJSON();
    json["currentEmbedding"][0] = 3.4028235e38;  // the largest float, as written
    // A value exactly at the float maximum still fits and is accepted.
    EXPECT_EQ(Speaker::fromJSON(json)->currentEmbedding()[0], std::numeric_limits<float>::max());
    json["currentEmbedding"][0] = 1e39;
    // 1e39 exceeds the float range and would become infinity when narrowed, so decoding refuses
    // it.
    EXPECT_THROW((void)Speaker::fromJSON(json), nlohmann::json::other_error);
    json = speaker.toJSON();
    // The same range check applies to numbers inside the raw embeddings.
    json["rawEmbeddings"][0]["embedding"][0] = -1e39;
    EXPECT_THROW((void)Speaker::fromJSON(json), nlohmann::json::other_error);
}

TEST(Speaker, JSONNumbersBeyondTheFieldsRangeAreRefusedNotWrappedOrMadeInfinite) {
    // A stored file is read into a float duration and an int count; what does not fit either
    // would come back as infinity (which cannot be saved again), wrapped, or undefined.
    const nlohmann::json stored = Speaker("1", "One", axis(0), 2.0F).toJSON();
    struct Case {
        const char* key;
        nlohmann::json value;
        bool refused;
    };
    // For updateCount, 2147483647 is the int maximum and fits. 2147483648 and -2147483649 lie one
    // step outside the int range. 4294967298 would wrap to 2 in 32 bits. -9.2e19 is beyond even
    // 64-bit range. A fractional 7.9 is accepted.
    const Case cases[] = {
        {"duration", 3.4028235e38, false}, {"duration", 1e39, true},           {"duration", -1e39, true},
        {"updateCount", 2147483647, false}, {"updateCount", 2147483648U, true}, {"updateCount", -2147483649LL, true},
        {"updateCount", 4294967298U, true}, {"updateCount", 7.9, false},        {"updateCount", -9.2e19, true},
    };
    for (const Case& c : cases) {
        nlohmann::json json = stored;
        json[c.key] = c.value;
        // SCOPED_TRACE prints the offending JSON in any failure message from this iteration.
        SCOPED_TRACE(json.dump());
        if (c.refused) {
            EXPECT_THROW((void)Speaker::fromJSON(json), nlohmann::json::other_error);
            continue;
        }
        const std::shared_ptr<Speaker> speaker = Speaker::fromJSON(json);
        // An accepted value must also encode again, which shows it did not turn into infinity.
        EXPECT_NO_THROW((void)speaker->toJSON());
    }
    nlohmann::json truncated = stored;
    truncated["updateCount"] = 7.9;
    // The fractional count is truncated toward zero: 7.9 becomes 7.
    EXPECT_EQ(Speaker::fromJSON(truncated)->updateCount(), 7);
}

TEST(Speaker, SendableSnapshotsTakeNumericIds) {
    struct Case {
        std::string id;
        std::optional<std::int64_t> expected;  // none: a hash
    };
    const std::vector<Case> cases = {
        {"12", 12}, {"+12", 12}, {"-3", -3}, {"007", 7}, {"alice", std::nullopt}, {"1.5", std::nullopt},
        {"+-1", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        const Speaker speaker(c.id, "", axis(0), 2.0F);
        const SendableSpeaker sendable = speaker.toSendable();
        if (c.expected) {
            EXPECT_EQ(sendable.id(), *c.expected) << c.id;
        } else {
            // For hashed ids only non-negativity is checked, since the hash value itself is not
            // fixed here.
            EXPECT_GE(sendable.id(), 0) << c.id;
        }
        EXPECT_EQ(sendable.duration(), 2.0F);
        EXPECT_EQ(sendable.mainEmbedding(), axis(0));
    }
    const SendableSpeaker unnamed(12, "", 0, {}, at(0), at(0));
    // With an empty name, the label falls back to "Speaker #" followed by the numeric id.
    EXPECT_EQ(unnamed.label(), "Speaker #12");
    EXPECT_EQ(SendableSpeaker(12, "Bo", 1, {}, at(0), at(0)).label(), "Bo");
    // Equality compares the id and the name only. The duration, embedding and dates may differ.
    EXPECT_TRUE(unnamed == SendableSpeaker(12, "", 5, axis(0), at(1), at(1)));
    EXPECT_FALSE(unnamed == SendableSpeaker(12, "Bo", 0, {}, at(0), at(0)));
}

// MARK: - SpeakerUtilities

TEST(SpeakerUtilities, CosineDistance) {
    LogCapture log;
    const std::vector<float> tilted = {3.0F, 4.0F};
    // The distance is 1 minus the cosine: 0 for the same direction, 2 for opposite, 1 for
    // orthogonal.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0)), 0.0F);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0, -1.0F)), 2.0F);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(1)), 1.0F);
    // For (3, 4) against (1, 0), the cosine is 3/5 = 0.6, so the distance is 0.4.
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(tilted, std::vector<float>{1.0F, 0.0F}), 0.4F, 1e-6);
    // A zero vector has no direction, so the result is infinity and a zero-magnitude message is
    // logged.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), std::vector<float>(256, 0.0F)), infinity);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0, 1.0F, 255)), infinity);
    EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), infinity);
    // Exactly three messages are logged, in call order: the zero-vector message, then a count
    // message for each length mismatch, empty inputs included.
    EXPECT_THAT(log->messages("SpeakerUtilities"),
                ElementsAre("Zero magnitude embedding detected", "Invalid embeddings: a.count=256, b.count=255",
                            "Invalid embeddings: a.count=0, b.count=0"));
}

TEST(SpeakerUtilities, VectorsWithoutADirectionOrWithNaNOrInfinityNeverCompare) {
    std::vector<float> nan = axis(0);
    nan[3] = std::nanf("");
    const std::vector<std::pair<std::vector<float>, bool>> cases = {
        {axis(0), true},
        {axis(0, 1e-3F), true},
        {std::vector<float>(256, 1e-30F), false},  // its norm underflows: normalising leaves it near zero
        {std::vector<float>(256, 1e30F), false},   // its norm overflows: normalising makes it zero
        {std::vector<float>(256, 0.0F), false},
        {{}, false},
        {nan, false},
        {axis(2, infinity), false},
    };
    for (const auto& [embedding, comparable] : cases) {
        EXPECT_EQ(SpeakerUtilities::isComparableEmbedding(embedding), comparable) << PrintToString(embedding);
    }

    LogCapture log;
    // NaN or infinity in either argument yields infinity, the same as any other pair that cannot
    // be compared.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(nan, axis(0)), infinity);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(0), axis(0, infinity)), infinity);
    EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(1), axis(0, -infinity)), infinity);
    // updateEmbedding returns nothing when the current embedding holds NaN.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(nan, axis(1)).has_value());

    auto invalid = std::make_shared<Speaker>("bad", std::nullopt, axis(0));
    invalid->setCurrentEmbedding(nan);
    const auto fair = std::make_shared<Speaker>("fair", std::nullopt, axis(1));
    // The speaker with a NaN embedding is skipped rather than chosen, so "fair" matches at
    // distance 0.
    const auto closest = SpeakerUtilities::findClosestSpeaker(axis(1), {invalid, fair});
    ASSERT_TRUE(closest.has_value());
    EXPECT_EQ(closest->first, fair);
    EXPECT_EQ(closest->second, 0.0F);
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    LogCapture log;
    // Magnitude 0.2 passes and 0.1 fails, so 0.1 itself counts as too low.
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding(axis(0, 0.2F)));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{}));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(axis(0, 0.1F)));
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding(std::vector<float>{1.0F, infinity}));
    // Each rejection logs its own reason, and the order matches the order of the calls.
    EXPECT_THAT(log->messages("SpeakerUtilities"),
                ElementsAre("Empty embedding", "Low magnitude embedding: 0.1", "Embedding contains NaN or Inf"));
}

TEST(SpeakerUtilities, AssignmentDecisions) {
    using Decision = SpeakerUtilities::AssignmentDecision;
    struct Case {
        float distance;
        float duration;
        Decision expected;
    };
    // Confidence is 1 minus the distance in every case. Distances of 0.5 and below with at least
    // 1.0 of duration are assigned. Duration 0.5 is too short, and distance 0.65 is too far. The
    // second flag is set only for distances 0.1 and 0.45 with duration 4.
    const std::vector<Case> cases = {
        {0.1F, 2.0F, {true, false, 1 - 0.1F, "Very high confidence match"}},
        {0.1F, 4.0F, {true, true, 1 - 0.1F, "Very high confidence match"}},
        {0.45F, 4.0F, {true, true, 1 - 0.45F, "Sufficient confidence and duration"}},
        {0.5F, 4.0F, {true, false, 0.5F, "Sufficient confidence and duration"}},
        {0.5F, 1.0F, {true, false, 0.5F, "Sufficient confidence and duration"}},
        {0.5F, 0.5F, {false, false, 0.5F, "Duration too short"}},
        {0.65F, 9.0F, {false, false, 1 - 0.65F, "Distance too far"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration), c.expected)
            << c.distance << " " << c.duration;
    }
    // The mobile preset assigns less eagerly.
    EXPECT_FALSE(SpeakerUtilities::shouldAssignSpeaker(0.6F, 4.0F, SpeakerUtilities::AssignmentConfig::iOS()).shouldAssign);
    // The test expects the current preset to equal the macOS one.
    EXPECT_EQ(SpeakerUtilities::AssignmentConfig::current(), SpeakerUtilities::AssignmentConfig::macOS());
}

TEST(SpeakerUtilities, CreationChecksDurationAndEmbedding) {
    LogCapture log;
    // The minimum duration for creation is 4.0, so 3.5 is rejected, and the reason says so.
    const auto tooShort = SpeakerUtilities::validateSpeakerCreation("4", std::nullopt, 3.5F, axis(0));
    EXPECT_FALSE(tooShort.isSuccess());
    EXPECT_EQ(tooShort.reason(), "Duration 3.5 < minimum 4.0");
    // The duration passes here, but magnitude 0.01 fails the embedding quality checks.
    const auto weak = SpeakerUtilities::validateSpeakerCreation("4", std::nullopt, 5.0F, axis(0, 0.01F));
    EXPECT_EQ(weak.reason(), "Invalid embedding: failed quality checks");

    // An unnamed speaker is named "Speaker " followed by its id, and the embedding of magnitude 3
    // is normalised to axis(0).
    const auto made = SpeakerUtilities::createSpeaker("4", std::nullopt, 5.0F, axis(0, 3.0F));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name(), "Speaker 4");
    EXPECT_EQ(made->currentEmbedding(), axis(0));
    EXPECT_EQ(made->duration(), 5.0F);
    EXPECT_EQ(SpeakerUtilities::createSpeaker("5", "Eve", 1.0F, axis(0)), nullptr);
    // A failed creation returns nullptr and logs the validation reason.
    EXPECT_EQ(log->messages("SpeakerUtilities").back(), "Failed to create speaker: Duration 1.0 < minimum 4.0");
}

TEST(SpeakerUtilities, EmbeddingUpdatesAndHistories) {
    LogCapture log;
    // Both inputs are normalised before blending: 0.75 × (1, 0) + 0.25 × (0, 1) = (0.75, 0.25),
    // with norm about 0.7906, giving about (0.949, 0.316).
    const std::optional<std::vector<float>> blended = SpeakerUtilities::updateEmbedding(axis(0, 2.0F), axis(1, 5.0F), 0.75F);
    ASSERT_TRUE(blended.has_value());
    EXPECT_NEAR((*blended)[0], 0.75 / std::hypot(0.75, 0.25), 1e-6);
    EXPECT_NEAR((*blended)[1], 0.25 / std::hypot(0.75, 0.25), 1e-6);
    // Vectors of different lengths, here 256 and 10, cannot be blended.
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(1, 1.0F, 10)).has_value());
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(1, 0.05F)).has_value());

    std::vector<RawEmbedding> history;
    for (int i = 0; i < 3; ++i) {
        // With capacity 2 the third add evicts the entry at time 0. The call returns the new
        // history, and its flag stays false in each of these calls.
        auto added = SpeakerUtilities::addRawEmbedding(history, UUID::random(), axis(0, 2.0F), at(i), 2);
        ASSERT_TRUE(added.has_value());
        history = added->first;
        EXPECT_EQ(added->second, false);  // never more than 2 entries with capacity 2
    }
    EXPECT_EQ(history.size(), 2U);
    EXPECT_EQ(history.front().timestamp, at(1));
    // Stored entries are normalised: the input of magnitude 2 is kept as the unit axis(0).
    EXPECT_EQ(history.front().embedding, axis(0));
    // A zero vector is refused even with the default capacity.
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(history, UUID::random(), axis(0, 0.0F), at(9)).has_value());

    // Removal returns a new vector and a found flag. The input history itself is left unchanged.
    const auto [withoutFirst, remaining] = SpeakerUtilities::removeRawEmbedding(history, history.front().segmentId);
    EXPECT_EQ(withoutFirst.size(), 1U);
    EXPECT_TRUE(remaining);
    const auto [unchanged, found] = SpeakerUtilities::removeRawEmbedding(history, UUID::random());
    EXPECT_EQ(unchanged, history);
    EXPECT_FALSE(found);

    // Given the main embedding, history, current duration 3, segment duration 1.5 and new
    // embedding, the update returns a three-entry history and a duration of 3 + 1.5 = 4.5.
    const auto update = SpeakerUtilities::updateSpeakerWithSegment(axis(0), history, 3.0F, 1.5F, axis(1, 2.0F),
                                                                    UUID::random());
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 3U);
    EXPECT_EQ(update->updatedDuration, 4.5F);
    EXPECT_TRUE(update->shouldRecalculate);
    EXPECT_TRUE(update->updatedMainEmbedding.has_value());
    // This call differs from the accepted one mainly in its 0.5 segment duration, and it yields no
    // update.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), history, 3.0F, 0.5F, axis(1), UUID::random()));
}

TEST(SpeakerUtilities, MergingAndAveraging) {
    std::vector<RawEmbedding> first;
    std::vector<RawEmbedding> second;
    for (int i = 0; i < 3; ++i) {
        first.emplace_back(UUID::random(), axis(0), at(2 * i));
        second.emplace_back(UUID::random(), axis(1), at(2 * i + 1));
    }
    // Capacity 4 keeps the newest timestamps, 2 to 5, and the durations add to 3.
    const SpeakerUtilities::MergedSpeakers merged = SpeakerUtilities::mergeSpeakers(first, 1.0F, second, 2.0F, 4);
    ASSERT_EQ(merged.rawEmbeddings.size(), 4U);
    EXPECT_EQ(merged.rawEmbeddings.front().timestamp, at(2));
    EXPECT_EQ(merged.rawEmbeddings.back().timestamp, at(5));
    EXPECT_EQ(merged.duration, 3.0F);
    ASSERT_TRUE(merged.mainEmbedding.has_value());
    // The kept entries are two axis(0) and two axis(1). Their mean, (0.5, 0.5), normalises to 1/√2
    // per component.
    EXPECT_NEAR((*merged.mainEmbedding)[0], 1 / std::sqrt(2.0), 1e-6);

    // Vectors of another length than the first are left out.
    const auto mean = SpeakerUtilities::averageEmbeddings({{2.0F, 0.0F}, {0.0F, 2.0F}, {5.0F, 5.0F, 5.0F}});
    ASSERT_TRUE(mean.has_value());
    // (2, 0) and (0, 2) average to (1, 1), which normalises to 1/√2. The three-element vector is
    // dropped because its length differs from the first.
    EXPECT_NEAR((*mean)[0], 1 / std::sqrt(2.0), 1e-6);
    EXPECT_EQ(mean->size(), 2U);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings(std::vector<std::vector<float>>{}).has_value());
    // The first vector is empty, so there is nothing to average and no result.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1.0F}}).has_value());
}

TEST(SpeakerUtilities, ClosestSpeakerPrefersTheFirstOnTies) {
    const auto a = std::make_shared<Speaker>("a", std::nullopt, axis(1));
    const auto b = std::make_shared<Speaker>("b", std::nullopt, axis(2));
    const auto c = std::make_shared<Speaker>("c", std::nullopt, axis(0));
    // "c" points the same way as the query, so it wins at distance 0.
    const auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), {a, b, c});
    ASSERT_TRUE(closest.has_value());
    EXPECT_EQ(closest->first->id(), "c");
    EXPECT_EQ(closest->second, 0.0F);
    // "a" and "b" are both at distance 1 from axis(3), so the first one listed wins.
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker(axis(3), {a, b})->first->id(), "a");
    // An empty list of candidates gives no result.
    EXPECT_FALSE(SpeakerUtilities::findClosestSpeaker(axis(0), {}).has_value());
}

}  // namespace
