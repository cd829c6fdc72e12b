/*
 * Runs the offline diarizer manager end to end over generated fixture models, and checks its
 * static clustering helpers on hand-built inputs. The fixture model set is written once per
 * program, along with a second set whose embedding model damages speaker 1. loadModels bundles
 * either set, optionally with a substitute segmentation or embedding model, and managerWith
 * constructs and initializes a manager from that bundle. End-to-end tests call process on scripted
 * recordings, in-memory samples or audio files, then compare segments, the speaker database,
 * timings, captured log lines and the exported embeddings JSON. The last test points prepareModels
 * at a loopback hub, first empty and then serving the fixture set.
 */
#include "LargestAllocationProbe.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/CapturingLogSink.hpp"
#include "Support/DiarizerFixtures.hpp"
#include "Support/LoopbackHTTPServer.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedHubConnection.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Audio/AudioSampleSources.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerManager.hpp>
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Shared/ModelNames.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

namespace fs = std::filesystem;
using namespace Tervane;
using namespace Tervane::Testing;

// Ten seconds divided by the fixture's frame count is the length of one segmentation frame in a 10
// s window. The tests use it as the tolerance for segment start and end times, so a boundary may
// land up to one frame off.
constexpr double frameSeconds = 10.0 / static_cast<double>(fixtureFrames);

// Loads the four fixture bundles from the directory, except that a non-null segmentation or
// embedding model replaces its bundle. The PLDA psi values are widened from float to double. The
// trailing 0.25 comes back as the manager's model compilation time, which the first test checks.
OfflineDiarizerModels loadModels(const fs::path& directory, std::shared_ptr<MLModel> segmentation = nullptr,
                                 std::shared_ptr<MLModel> embedding = nullptr) {
    const std::vector<float> psi = fixturePldaPsi();
    return OfflineDiarizerModels(segmentation ? segmentation : MLModel::load(directory / "Segmentation.mlmodelc"),
                                 MLModel::load(directory / "FBank.mlmodelc"),
                                 embedding ? embedding : MLModel::load(directory / "Embedding.mlmodelc"),
                                 MLModel::load(directory / "PldaRho.mlmodelc"),
                                 std::vector<double>(psi.begin(), psi.end()), 0.25);
}

/// The fixture model set, written once per program.
const fs::path& fixtureDirectory() {
    static const TemporaryDirectory directory("tervane-offline-manager");
    // The comma expression gives a static bool an initializer that runs the writer. The models are
    // therefore written on the first call only, and every later call returns the same populated
    // directory.
    static const bool written = (writeDiarizerFixtureModels(directory.path()), true);
    (void)written;
    return directory.path();
}

/// The fixture set whose embedding model damages every embedding of speaker 1.
const fs::path& damagedFixtureDirectory() {
    static const TemporaryDirectory directory("tervane-offline-manager-nan");
    // Uses the same once-only pattern as fixtureDirectory, but in a directory of its own so both
    // sets can exist side by side; only the third argument departs from its defaults.
    static const bool written = (writeDiarizerFixtureModels(directory.path(), {}, {.nanSpeakers = {1}}), true);
    (void)written;
    return directory.path();
}

OfflineDiarizerManager managerWith(const fs::path& directory, OfflineDiarizerConfig config = {}) {
    OfflineDiarizerManager manager(std::move(config));
    manager.initialize(loadModels(directory));
    return manager;
}

// Reads the whole file as bytes. If the file cannot be opened, the two iterators compare equal at
// once and the result is empty, which the JSON parse then rejects.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the action and returns the message of any std::exception it throws, or the text "no
// failure" when it returns normally. Exceptions of other types still propagate to the test.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "no failure";
}

// A 20 s recording in 5 s turns must come back as four alternating segments labelled S1 and S2.
// The result must also carry a two-entry speaker database and stage timings, and the export file
// must hold one record per embedding.
TEST(OfflineDiarizerManager, TwoSpeakersTakingTurnsGetTwoIdsAtTheScriptedTimesAndAreExported) {
    const TemporaryDirectory output("tervane-offline-export");
    OfflineDiarizerConfig config;
    config.exportConfig.embeddingsPath = (output / "embeddings.json").string();
    OfflineDiarizerManager manager = managerWith(fixtureDirectory(), config);

    LogCapture log;
    // The log capture is made before process so that the export's info message lands in it.
    const DiarizationResult result = manager.process(twoSpeakerRecording(20.0, 5.0));

    const std::vector<std::tuple<std::string, double, double>> expected = {
        {"S1", 0, 5}, {"S2", 5, 10}, {"S1", 10, 15}, {"S2", 15, 20}};
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [speaker, start, end] = expected[i];
        EXPECT_EQ(result.segments[i].speakerId, speaker);
        EXPECT_NEAR(result.segments[i].startTimeSeconds, start, frameSeconds);
        EXPECT_NEAR(result.segments[i].endTimeSeconds, end, frameSeconds);
        EXPECT_GT(result.segments[i].qualityScore, 0.9F);
    }

    // One finite vector per speaker, each showing its own voice's band (1 for S1, 4 for S2).
    ASSERT_TRUE(result.speakerDatabase);
    ASSERT_EQ(result.speakerDatabase->size(), 2U);
    // Each speaker's vector must exceed 0.9 at index band × 32, which is index 32 for S1 and index
    // 128 for S2.
    for (const auto& [speaker, band] : {std::pair{"S1", 1}, std::pair{"S2", 4}}) {
        const std::vector<float>& vector = result.speakerDatabase->at(speaker);
        ASSERT_EQ(vector.size(), 256U);
        EXPECT_TRUE(std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_GT(vector[static_cast<std::size_t>(band) * 32], 0.9F) << speaker;
    }

    ASSERT_TRUE(result.timings);
    // The compilation time is the 0.25 handed to the models in loadModels. Audio loading is
    // exactly 0 because the samples are already in memory; a file input makes it positive, as the
    // file test checks.
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
    EXPECT_GT(result.timings->segmentationSeconds, 0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0);
    EXPECT_GE(result.timings->postProcessingSeconds, 0);

    // The export: every embedding, its cluster that of the speaker it came from.
    const nlohmann::ordered_json exported = nlohmann::ordered_json::parse(readFile(*config.exportConfig.embeddingsPath));
    ASSERT_TRUE(exported.is_array());
    ASSERT_GE(exported.size(), 9U);  // nine windows, each with at least one speaker
    for (const nlohmann::ordered_json& record : exported) {
        std::vector<std::string> keys;
        for (const auto& item : record.items()) {
            keys.push_back(item.key());
        }
        // The export is parsed as ordered_json, which keeps object keys in file order, so this
        // checks both the set of fields and their order in every record.
        EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                                  "endTime", "embedding256", "rho128", "cluster"}));
        EXPECT_EQ(record["embedding256"].size(), 256U);
        EXPECT_EQ(record["rho128"].size(), 128U);
        // The JSON numbers are compared directly, so each record's cluster index must equal its
        // local speaker index.
        EXPECT_EQ(record["cluster"], record["speakerIndex"]) << record["chunkIndex"];
    }
    const auto info = log->messages("OfflineDiarizer");
    // The info line must name exactly the record count just parsed and the configured path.
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Exported " + std::to_string(exported.size()) + " embeddings to " +
                            *config.exportConfig.embeddingsPath),
              info.end());
}

// A recording of one short turn yields a single window and a single embedding. The whole turn must
// come back as one S1 segment, and the database must hold one speaker.
TEST(OfflineDiarizerManager, ASingleEmbeddingMakesEverySegmentS1) {
    OfflineDiarizerManager manager = managerWith(fixtureDirectory());
    // 1.5 s of speaker 1 (a shorter recording than one step): one window, one embedding.
    const DiarizationResult result = manager.process(scriptedRecording({{1, 0.0, 1.5}}, 1.5));
    ASSERT_EQ(result.segments.size(), 1U);
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0, frameSeconds);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 1.5, frameSeconds);
    EXPECT_EQ(result.speakerDatabase->size(), 1U);
}

TEST(OfflineDiarizerManager, NoTurnOrExportedSpanEndsAfterTheRecording) {
    // A segmentation model that hears speaker 0 everywhere, the zero padding of the last
    // window included, as a real model may.
    FixtureModel alwaysSpeaking = segmentationFixture();
    // The replacement forward returns 589 frames of seven scores per window, with every score
    // except the second at -10000. The second score therefore takes the whole probability in every
    // frame, padding included.
    alwaysSpeaking.source = R"(
        def forward(self, audio):
            b = audio.size(0)
            silent = -10000.0  # its probability is exactly 0: the other local speakers stay silent
            scores = torch.cat([torch.full([b, 589, 1], silent), torch.zeros([b, 589, 1]), torch.full([b, 589, 5], silent)], dim=2)
            return {"segments": scores}
    )";
    const TemporaryDirectory models("tervane-offline-always-speaking");
    const TemporaryDirectory output("tervane-offline-export-end");
    OfflineDiarizerConfig config;
    config.exportConfig.embeddingsPath = (output / "embeddings.json").string();
    OfflineDiarizerManager manager(config);
    manager.initialize(
        loadModels(fixtureDirectory(), loadFixtureModel(models.path(), "Segmentation.mlmodelc", alwaysSpeaking)));

    // 25 s: windows start every 2 s up to 24 s, and the last one reaches 34 s.
    const DiarizationResult result = manager.process(scriptedRecording({{0, 0.0, 25.0}}, 25.0));

    // One speaker heard throughout must merge into a single S1 segment covering the whole
    // recording.
    ASSERT_EQ(result.segments.size(), 1U);
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    // These are compared exactly, not within a frame. The segment must start at 0 and end at 25 s
    // exactly, even though the last window runs to 34 s.
    EXPECT_EQ(result.segments[0].startTimeSeconds, 0.0F);
    EXPECT_EQ(result.segments[0].endTimeSeconds, 25.0F);
    const nlohmann::json exported = nlohmann::json::parse(readFile(*config.exportConfig.embeddingsPath));
    // Window starts at 0, 2, …, 24 s make 13 windows. With one speaker heard in each window, there
    // are 13 exported records.
    ASSERT_EQ(exported.size(), 13U);
    for (const nlohmann::json& record : exported) {
        SCOPED_TRACE(record["chunkIndex"].dump());
        EXPECT_LE(record["startTime"].get<double>(), record["endTime"].get<double>());
        // Every exported span must end within the recording. The last one, from the window that
        // runs past the end, must end exactly at 25 s.
        EXPECT_LE(record["endTime"].get<double>(), 25.0);
    }
    EXPECT_EQ(exported.back()["endTime"].get<double>(), 25.0);
}

TEST(OfflineDiarizerManager, InMemorySamplesAreReadInPlaceNotCopied) {
    // An hour is a quarter of a gigabyte: the samples are read where the caller keeps them.
    const std::vector<float> recording(4'000'000, 0.0F);
    OfflineDiarizerConfig invalid;
    invalid.clustering.threshold = -1;
    OfflineDiarizerManager manager(invalid);

    // The probe is made after the recording vector, so that vector's own 4,000,000 × sizeof(float)
    // bytes are not counted. Any copy of the samples made during process would be a single request
    // at least that large.
    const LargestAllocationProbe probe;
    // The manager is never initialized and its clustering threshold is negative, so process must
    // throw OfflineDiarizationError. The probe still covers every allocation made before the
    // throw.
    EXPECT_THROW((void)manager.process(recording), OfflineDiarizationError);
    EXPECT_LT(probe.largest(), recording.size() * sizeof(float));
}

TEST(OfflineDiarizerManager, RecordingsWithoutSpeechFailWithNoSpeechDetected) {
    OfflineDiarizerManager manager = managerWith(fixtureDirectory());
    // An empty recording and 16,000 zero samples must both fail the same way, with kind
    // noSpeechDetected and its fixed description.
    const std::vector<std::vector<float>> recordings = {{}, std::vector<float>(16000, 0.0F)};
    for (const std::vector<float>& samples : recordings) {
        SCOPED_TRACE(samples.size());
        try {
            (void)manager.process(samples);
            ADD_FAILURE() << "diarized";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
            EXPECT_EQ(error.description(), "No speech detected in audio");
        }
    }
}

TEST(OfflineDiarizerManager, DamagedEmbeddingsAreLeftOutOfClusteringAndFailTheExport) {
    const std::vector<float> recording = twoSpeakerRecording(12.0, 6.0);

    // Speaker 1's vectors hold a NaN: the clusters come from speaker 0 alone, and every
    // damaged vector goes to cluster 0, so all speech is S1 with a finite vector.
    OfflineDiarizerManager manager = managerWith(damagedFixtureDirectory());
    const DiarizationResult result = manager.process(recording);
    ASSERT_FALSE(result.segments.empty());
    for (const TimedSpeakerSegment& segment : result.segments) {
        EXPECT_EQ(segment.speakerId, "S1");
    }
    EXPECT_NEAR(result.segments.front().startTimeSeconds, 0, frameSeconds);
    EXPECT_NEAR(result.segments.back().endTimeSeconds, 12, frameSeconds);
    ASSERT_EQ(result.speakerDatabase->size(), 1U);
    const std::vector<float>& vector = result.speakerDatabase->at("S1");
    EXPECT_TRUE(std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }));

    // JSON cannot carry the NaN: with an export path the whole run fails and writes nothing.
    const TemporaryDirectory output("tervane-offline-export-nan");
    OfflineDiarizerConfig config;
    config.exportConfig.embeddingsPath = (output / "embeddings.json").string();
    // This is a second manager on the same damaged models, differing only by the export path, so
    // the failure below comes from the export alone.
    OfflineDiarizerManager exporting = managerWith(damagedFixtureDirectory(), config);
    try {
        (void)exporting.process(recording);
        ADD_FAILURE() << "exported a NaN";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::exportFailed);
        EXPECT_TRUE(error.description().starts_with("Failed to export data: embedding ")) << error.description();
    }
    EXPECT_FALSE(fs::exists(output / "embeddings.json"));
}

TEST(OfflineDiarizerManager, AFailingStageEndsTheRunWithItsOwnError) {
    const std::vector<float> recording = twoSpeakerRecording(40.0, 5.0);
    for (const bool segmentationFails : {true, false}) {
        SCOPED_TRACE(segmentationFails ? "segmentation" : "embedding");
        auto segmentation = std::make_shared<RecordingModel>(MLModel::load(fixtureDirectory() / "Segmentation.mlmodelc"));
        auto embedding = std::make_shared<RecordingModel>(MLModel::load(fixtureDirectory() / "Embedding.mlmodelc"));
        // Fail on the batch of windows (not the one-window warm-up), or on every embedding.
        if (segmentationFails) {
            // RecordingModel inputs map each feature name to its shape, so element 0 is the batch
            // size of the audio input. The one-window warm-up passes 1 and gets through, while the
            // 40 s recording's batch of windows exceeds 1 and fails.
            segmentation->setFailWhen([](const RecordingModel::Inputs& inputs) { return inputs.at("audio")[0] > 1; });
        } else {
            embedding->setFailWhen([](const RecordingModel::Inputs&) { return true; });
        }
        OfflineDiarizerManager manager;
        manager.initialize(loadModels(fixtureDirectory(), segmentation, embedding));
        // The expected text is the scripted failure's own message. For either stage, the failure
        // must therefore reach the caller with its message unchanged.
        EXPECT_EQ(failureOf([&] { (void)manager.process(recording); }), "scripted failure");
    }
}

TEST(OfflineDiarizerManager, FilesAreConvertedAndTheirTemporarySamplesRemovedEitherWay) {
    const TemporaryDirectory directory("tervane-offline-files");
    // A temporary folder of this test's own: tests running beside it make their sample files
    // in the shared one.
    const TemporaryDirectory scratch("tervane-offline-scratch");
    ScopedEnvironment environment;
    // Pointing TMPDIR at this test's own folder means the count below sees only files made by this
    // test's runs.
    environment.set("TMPDIR", scratch.path().string());
    // Counts the entries in the scratch folder whose names begin with tervane-streaming-, the
    // prefix of the temporary sample files.
    const auto temporaries = [&scratch] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(scratch.path())) {
            count += entry.path().filename().string().starts_with("tervane-streaming-") ? 1 : 0;
        }
        return count;
    };
    const std::size_t before = temporaries();
    OfflineDiarizerManager manager = managerWith(fixtureDirectory());

    // Writes a 12 s 16-bit WAV at 16,000 Hz with the speaker changing at 6 s. It must come back as
    // two segments, the second being S2 from about 6 s.
    const fs::path recording =
        writeAudioFile(directory.path(), "turns", AudioFileKind::wavInt16, {twoSpeakerRecording(12.0, 6.0)}, 16000);
    const DiarizationResult result = manager.process(recording);
    ASSERT_EQ(result.segments.size(), 2U);
    EXPECT_EQ(result.segments[1].speakerId, "S2");
    EXPECT_NEAR(result.segments[1].startTimeSeconds, 6, frameSeconds);
    // Reading and converting the file is timed, so audio loading is positive here, unlike in the
    // in-memory runs.
    EXPECT_GT(result.timings->audioLoadingSeconds, 0);
    // After a successful run, the temporary sample file must be gone again.
    EXPECT_EQ(temporaries(), before);

    // Converted but silent: the run fails, and the samples go all the same.
    const fs::path silence =
        writeAudioFile(directory.path(), "silence", AudioFileKind::wavInt16, {std::vector<float>(20000, 0.0F)}, 16000);
    EXPECT_THROW((void)manager.process(silence), OfflineDiarizationError);
    EXPECT_EQ(temporaries(), before);

    // Not audio at all: the conversion failure comes through.
    std::ofstream(directory / "notes.txt") << "not audio";
    // A text file must fail with the platform Error raised by conversion, and must also leave no
    // temporary file behind.
    EXPECT_THROW((void)manager.process(directory / "notes.txt"), Error);
    EXPECT_EQ(temporaries(), before);
}

TEST(OfflineDiarizerManager, CentroidsComeFromResponsibilitiesThenLabelsThenTheMean) {
    const std::vector<std::vector<double>> x = {{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    vbx.gamma = {{1, 0, 0}, {0, 0, 0}, {0.5, 0, 0.5}};
    vbx.pi = {0.6, 1e-8, 0.4};
    // Clusters 0 and 2 have priors above 1e-7, so they are kept; cluster 1 at 1e-8 is dropped.
    // Cluster 0 weighs the rows by gamma column 0 (1, 0, 0.5): (1·{1,0} + 0.5·{1,1}) / 1.5 = {1,
    // 1/3}. Cluster 2 weighs them by (0, 0, 0.5): {0.5, 0.5} / 0.5 = {1, 1}. The map sends each
    // kept cluster to its centroid's position.
    const auto fromVbx = OfflineDiarizerManager::computeCentroids(x, vbx, {0, 1, 1});
    EXPECT_EQ(fromVbx.centroids, (std::vector<std::vector<double>>{{1, 1.0 / 3.0}, {1, 1}}));
    EXPECT_EQ(fromVbx.clusterToCentroid, (std::map<int, std::size_t>{{0, 0}, {2, 1}}));

    // A kept cluster nobody is responsible for is a zero vector.
    vbx.pi = {0.0, 0.0, 1.0};
    vbx.gamma = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    // Only cluster 2 is kept, and gamma column 2 is zero in every row. Its weighted mean has no
    // weight to divide by, so it comes back as {0, 0}.
    EXPECT_EQ(OfflineDiarizerManager::computeCentroids(x, vbx, {0, 1, 1}).centroids,
              (std::vector<std::vector<double>>{{0, 0}}));

    // Priors all at or below 1e-7: the agglomerative labels, in ascending label order.
    vbx.pi = {1e-7, 0, 0};
    // With no prior above 1e-7, the centroids are label means. Label 2 holds only row 1, giving
    // {0, 1}; label 5 holds rows 0 and 2, giving ({1,0} + {1,1}) / 2 = {1, 0.5}. Labels are
    // visited in ascending order, so 2 maps to centroid 0 and 5 to centroid 1.
    const auto fromLabels = OfflineDiarizerManager::computeCentroids(x, vbx, {5, 2, 5});
    EXPECT_EQ(fromLabels.centroids, (std::vector<std::vector<double>>{{0, 1}, {1, 0.5}}));
    EXPECT_EQ(fromLabels.clusterToCentroid, (std::map<int, std::size_t>{{2, 0}, {5, 1}}));
    // Two labels for three rows, or no rows at all, must give no centroids rather than partial
    // ones.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroids(x, vbx, {0, 1}).centroids.empty());
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroids({}, vbx, {}).centroids.empty());
    // The fallback is the plain mean of all rows: ({1,0} + {0,1} + {1,1}) / 3 = {2/3, 2/3}.
    EXPECT_EQ(OfflineDiarizerManager::computeFallbackCentroids(x), (std::vector<std::vector<double>>{{2.0 / 3, 2.0 / 3}}));
}

TEST(OfflineDiarizerManager, EmbeddingsGoToTheirMostSimilarCentroid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 2}, {1, 1, 1}};
    // Similarity is cosine. {5, 0.1} is nearest {1, 0} and {0.1, 3} nearest {0, 2}, while {1, 1}
    // scores 1/√2 against both and {-1, -1} scores -1/√2 against both. The zero vector is expected
    // at 0: had it scored NaN on the first two, the third centroid's 0 would have won, as it does
    // for {nan, 1}.
    const std::vector<std::vector<double>> embeddings = {{5, 0.1}, {0.1, 3}, {1, 1}, {nan, 1}, {0, 0}, {-1, -1}};
    // {1, 1} ties between the first two: the lower index wins. The third centroid has another
    // length and scores 0, which beats the NaN of a damaged vector and the negative similarity.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings(embeddings, centroids), (std::vector<int>{0, 1, 0, 2, 0, 2}));
    // With NaN for every centroid, a damaged vector goes to the first.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{nan, 1}}, {{1, 0}, {0, 2}}), std::vector<int>{0});
    // With no centroids every embedding gets cluster 0; with no embeddings the result is empty.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings(embeddings, {}), std::vector<int>(6, 0));
    EXPECT_TRUE(OfflineDiarizerManager::assignEmbeddings({}, centroids).empty());

    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    std::vector<TimedEmbedding> timed(5);
    timed[0] = {.chunkIndex = 0, .speakerIndex = 2};
    timed[1] = {.chunkIndex = 1, .speakerIndex = 0};
    timed[2] = {.chunkIndex = 2, .speakerIndex = 0};   // no such chunk
    timed[3] = {.chunkIndex = 1, .speakerIndex = 1};   // cluster out of range
    timed[4] = {.chunkIndex = 0, .speakerIndex = 0};   // past the assignments
    // Rows are chunks and columns are local speaker slots, with -2 marking a slot that has no
    // assignment. Record 0 puts cluster 1 at chunk 0, slot 2, and record 1 puts cluster 0 at chunk
    // 1, slot 0. Record 2 names a chunk beyond numChunks, record 3's cluster 3 is not below the
    // count of 2, and record 4 has no entry among the four assignments, so all three are skipped.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, timed, {1, 0, 0, 3}, 2),
              (std::vector<std::vector<int>>{{-2, -2, 1}, {0, -2, -2}}));

    std::vector<TimedEmbedding> finite(3);
    finite[0].embedding256 = {1.0F};
    finite[1].embedding256 = {std::numeric_limits<float>::infinity()};
    finite[2].embedding256 = {2.0F};
    // Only embeddings whose values are all finite are selected, so the infinite one at index 1 is
    // dropped.
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(finite), (std::vector<std::size_t>{0, 2}));
    finite.erase(finite.begin() + 2);
    finite.erase(finite.begin());
    // Only the infinite vector is left, yet index 0 is still expected, so input with no finite
    // embedding does not yield an empty selection.
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(finite), (std::vector<std::size_t>{0}));
}

TEST(OfflineDiarizerManager, PreparesModelsFromTheHubOnceAndFailsAfterOneFallback) {
    LoopbackHTTPServer hub;
    const ScopedHubConnection connection(hub);
    const TemporaryDirectory cache("tervane-offline-prepare");

    // An empty hub: the first load and the fallback both fail, and the failure comes through.
    {
        LogCapture log;
        OfflineDiarizerManager manager;
        EXPECT_THROW(manager.prepareModels(cache.path()), Error);
        // A failed prepare must leave no models set.
        EXPECT_FALSE(manager.models());
        const auto messages = log->messages("OfflineDiarizer");
        ASSERT_EQ(messages.size(), 3U);
        EXPECT_TRUE(messages[0].starts_with("Initial offline diarizer model load failed: ")) << messages[0];
        EXPECT_EQ(messages[1], "Attempting fallback download and compilation");
        EXPECT_TRUE(messages[2].starts_with("Fallback offline diarizer model load failed: ")) << messages[2];
    }

    const TemporaryDirectory hubSource("tervane-offline-hub");
    // The same fixture set is now published under the diarizer repository's remote path, so
    // prepareModels can download it into the cache.
    writeDiarizerFixtureModels(hubSource.path());
    (void)serveFolderAsHubRepository(hub, Repo(Repo::diarizer).remotePath(), hubSource.path());
    LogCapture log;
    OfflineDiarizerManager manager;
    manager.prepareModels(cache.path());
    ASSERT_TRUE(manager.models());
    // A second call, with models already present, must log the skip line and load nothing; the
    // five lines below count both calls.
    manager.prepareModels(cache.path());
    auto messages = log->messages("OfflineDiarizer");
    ASSERT_EQ(messages.size(), 5U);
    EXPECT_EQ(messages[0], "Offline diarizer models initialized");
    EXPECT_TRUE(messages[1].starts_with("Segmentation model prewarmed in ")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("Embedding stack prewarmed in ")) << messages[2];
    EXPECT_EQ(messages[3], "Offline diarizer models loaded from " + cache.path().string());
    EXPECT_EQ(messages[4], "Offline diarizer models already prepared; skipping load");
}

}  // namespace
