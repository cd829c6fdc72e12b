// Speaker-count hints: the configuration's checks, the dendrogram re-cut and whole runs.

#include <Tervane/Diarizer/Offline/AHCClustering.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerConfig.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>

#include "Support/DiarizerFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace Tervane;
using Count = OfflineDiarizerConfig::SpeakerCount;

// Counts how many different labels occur, ignoring their values and order.
std::size_t distinct(const std::vector<int>& labels) {
    return std::set<int>(labels.begin(), labels.end()).size();
}

// Without a hint the bounds are 1 and the largest int64. numSpeakers sets both bounds, even when
// maxSpeakers is also given, and min or max values are reported as given, even when they are
// invalid.
TEST(SpeakerCount, OffByDefaultAndCheckedAfterEverythingElse) {
    EXPECT_FALSE(OfflineDiarizerConfig::defaultConfig().speakers.isSet());
    EXPECT_FALSE(OfflineDiarizerConfig::transcription().speakers.isSet());
    EXPECT_DOUBLE_EQ(OfflineDiarizerConfig::transcription().clustering.threshold, 0.7045655);

    const std::string invalid = "Invalid configuration: ";
    struct Case {
        Count count;
        std::int64_t lower;
        std::int64_t upper;
        // An empty message means validate must not throw.
        std::string message;  // empty: passes
    };
    constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {{}, 1, unbounded, ""},
        {{.numSpeakers = 3}, 3, 3, ""},
        {{.minSpeakers = 2}, 2, unbounded, ""},
        {{.maxSpeakers = 4}, 1, 4, ""},
        {{.minSpeakers = 2, .maxSpeakers = 2}, 2, 2, ""},
        {{.numSpeakers = 0}, 0, 0, invalid + "speakers.numSpeakers must be >= 1, got 0"},
        {{.minSpeakers = -1}, -1, unbounded, invalid + "speakers.minSpeakers must be >= 1, got -1"},
        {{.maxSpeakers = 0}, 1, 0, invalid + "speakers.maxSpeakers must be >= 1, got 0"},
        {{.numSpeakers = 2, .maxSpeakers = 3}, 2, 2,
         invalid + "speakers.numSpeakers cannot be combined with minSpeakers or maxSpeakers"},
        {{.minSpeakers = 4, .maxSpeakers = 3}, 4, 3,
         invalid + "speakers.minSpeakers (4) must not exceed maxSpeakers (3)"},
    };
    for (const Case& c : cases) {
        OfflineDiarizerConfig config;
        config.speakers = c.count;
        EXPECT_EQ(config.speakers.lowerBound(), c.lower) << c.message;
        EXPECT_EQ(config.speakers.upperBound(), c.upper) << c.message;
        std::string message;
        // A passing configuration leaves message empty, so the comparison below covers both
        // outcomes.
        try {
            config.validate();
        } catch (const OfflineDiarizationError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message);
    }

    // An earlier check still wins.
    OfflineDiarizerConfig config;
    // A zero clustering threshold is checked before the speaker count, so its message wins even
    // though numSpeakers is also invalid.
    config.clustering.threshold = 0;
    config.speakers.numSpeakers = 0;
    std::string message;
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        message = error.what();
    }
    // rfind at position 0 returning 0 means the message starts with the clustering threshold
    // prefix.
    EXPECT_EQ(message.rfind(invalid + "clustering.threshold", 0), 0U) << message;
}

// Each row is [first, second, distance, size]. Cluster 3 is the one the first row formed, so the
// second row joins observation 2 to it. A count of 2 undoes only the last merge, a count of 0
// behaves like 1, and 7 is more than the 3 observations, so each stays alone.
TEST(SpeakerCount, ExactCountsComeFromTheMergesInTheOrderTheyWereMade) {
    // Rows [0, 1, 0, 2] and [2, 3, √2, 3]: observations 0 and 1 first, then 2 with them.
    const std::vector<double> dendrogram = {0, 1, 0, 2, 2, 3, 1.4142135623730951, 3};
    const std::vector<std::pair<std::size_t, std::vector<int>>> cases = {
        {3, {0, 1, 2}}, {2, {0, 0, 1}}, {1, {0, 0, 0}}, {0, {0, 0, 0}}, {7, {0, 1, 2}}};
    for (const auto& [count, labels] : cases) {
        EXPECT_EQ(AHCClustering::assignmentsForClusterCount(dendrogram, 3, count), labels) << count;
    }
    // No merges and no observations yield no labels.
    EXPECT_TRUE(AHCClustering::assignmentsForClusterCount({}, 0, 2).empty());
}

TEST(SpeakerCount, TheThresholdCutIsKeptInRangeAndReCutOutsideIt) {
    // Four tight pairs along four axes: the threshold alone finds four clusters.
    std::vector<std::vector<double>> rows;
    // Eight rows: each axis gets an exact unit vector and one with 0.05 added on the other three
    // coordinates, so each pair is close and the pairs are far apart.
    for (int axis = 0; axis < 4; ++axis) {
        for (const double wobble : {0.0, 0.05}) {
            std::vector<double> row(4, wobble);
            row[static_cast<std::size_t>(axis)] = 1.0;
            rows.push_back(row);
        }
    }
    const AHCClustering clustering;
    const std::vector<int> unhinted = clustering.cluster(rows, 0.6);
    ASSERT_EQ(distinct(unhinted), 4U);

    constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t lower;
        std::int64_t upper;
        std::size_t clusters;
    };
    // When the bounds allow the threshold's 4 clusters, that cut is kept. Otherwise it is re-cut
    // to the nearest bound: up to 5 or 6, down to 3, 2 or 1, and a request for 20 is capped at the
    // 8 observations.
    const Case cases[] = {{1, unbounded, 4}, {2, 5, 4}, {4, 4, 4}, {2, 2, 2}, {1, 3, 3},
                          {5, unbounded, 5}, {6, 6, 6}, {20, 20, 8}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + ".." + std::to_string(c.upper));
        const std::vector<int> labels = clustering.cluster(rows, 0.6, c.lower, c.upper);
        EXPECT_EQ(distinct(labels), c.clusters);
        // Labels are numbered by first appearance, so the first row always carries label 0.
        EXPECT_EQ(labels.front(), 0);  // numbered by first member
        if (c.clusters == 4) {
            EXPECT_EQ(labels, unhinted);
        }
        // Only cuts of at most four clusters are checked here; five or more must split some pair.
        for (std::size_t pair = 0; pair < 4 && c.clusters <= 4; ++pair) {
            // Fewer clusters join whole pairs; none is torn apart.
            EXPECT_EQ(labels[2 * pair], labels[2 * pair + 1]) << pair;
        }
    }
    // One observation asked for three clusters still gets one label.
    EXPECT_EQ(clustering.cluster({{1.0, 0.0}}, 0.6, 3, 3), (std::vector<int>{0}));
}

// The function-local statics write the fixture models once, on the first call, and keep the
// directory alive until the program exits. The comma expression makes the write part of the
// static's initialisation.
const fs::path& fixtureDirectory() {
    static const Testing::TemporaryDirectory directory("tervane-speaker-count");
    static const bool written = (Testing::writeDiarizerFixtureModels(directory.path()), true);
    (void)written;
    return directory.path();
}

// The manager is configured with the hint before initialize loads the fixture models, then
// returned by value.
OfflineDiarizerManager managerWith(const Count& count) {
    OfflineDiarizerConfig config;
    config.speakers = count;
    OfflineDiarizerManager manager(config);
    manager.initialize(OfflineDiarizerModels::loadDirectory(fixtureDirectory()));
    return manager;
}

// Gathers the distinct speaker ids over all segments, which is how many speakers a run reported.
std::set<std::string> speakersOf(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const TimedSpeakerSegment& segment : result.segments) {
        ids.insert(segment.speakerId);
    }
    return ids;
}

// Three real voices: no hint, and a 2–4 range, keep three; an exact count of two, or a maximum of
// one, force the re-cut.
TEST(SpeakerCount, WholeRunsHonourTheCount) {
    // Three speakers, six turns of 4 s.
    const std::vector<float> recording =
        Testing::scriptedRecording({{0, 0, 4}, {1, 4, 8}, {2, 8, 12}, {0, 12, 16}, {1, 16, 20}, {2, 20, 24}}, 24.0);
    struct Case {
        const char* name;
        Count count;
        std::size_t speakers;
    };
    const Case cases[] = {
        {"no hint", {}, 3},
        {"exactly two", {.numSpeakers = 2}, 2},
        {"at most one", {.maxSpeakers = 1}, 1},
        {"range holding the truth", {.minSpeakers = 2, .maxSpeakers = 4}, 3},
    };
    for (const Case& c : cases) {
        OfflineDiarizerManager manager = managerWith(c.count);
        EXPECT_EQ(speakersOf(manager.process(recording)).size(), c.speakers) << c.name;
    }
}

// Progress reports done and total per window, so the calls must run from (1, 10) to (10, 10), with
// no window reported twice.
TEST(SpeakerCount, ProgressCountsEveryWindowOnce) {
    OfflineDiarizerManager manager = managerWith({});
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const std::vector<float> recording = Testing::twoSpeakerRecording(20.0, 5.0);
    const DiarizationResult result = manager.process(
        std::span<const float>(recording), [&calls](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    EXPECT_EQ(speakersOf(result).size(), 2U);
    // 320000 samples with a 32000-sample step: ten windows.
    ASSERT_EQ(calls.size(), 10U);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i], std::make_pair(static_cast<std::int64_t>(i + 1), std::int64_t{10}));
    }
}

}  // namespace
