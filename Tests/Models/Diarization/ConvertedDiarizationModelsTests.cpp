// Tiny replicas of the published diarization checkpoints, converted at test time and run
// through the library: the offline stages and the online bundles give what the Python modules
// give on the same inputs, the cache layout loads without a download, and the tool writes
// turns and embeddings with them.

#include <Tervane/Audio/AudioSampleSources.hpp>
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>
#include <Tervane/Diarizer/Offline/OfflineEmbeddingExtractor.hpp>
#include <Tervane/Diarizer/Offline/OfflineSegmentationProcessor.hpp>
#include <Tervane/Diarizer/Offline/PLDATransform.hpp>
#include <Tervane/Diarizer/Online/DiarizerManager.hpp>
#include <Tervane/Diarizer/Online/DiarizerModels.hpp>
#include <Tervane/Platform/MLModel.hpp>

#include "Support/AsrFixtures.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/LoopbackHTTPServer.hpp"
#include "Support/ModelFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/ScopedHubConnection.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <numbers>
#include <random>

namespace Tervane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Ten seconds at the 16 kHz rate used throughout: 160000 samples. The online test's 10 s signal
// has exactly this many samples, so indexing it up to `window` stays in range.
constexpr std::int64_t window = 160000;

// Builds the child environment from the test's own. PYTHONPATH points at the model package, and
// OMP_NUM_THREADS=1 fixes the Python side's thread count. Any `extra` entries are appended after
// these two.
std::vector<std::string> pythonEnvironment(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> added = {std::string("PYTHONPATH=") + TERVANE_PYTHON_PATH, "OMP_NUM_THREADS=1"};
    added.insert(added.end(), extra.begin(), extra.end());
    return Testing::environmentWith(added);
}

/// Runs the model-side package; fails the test with its standard error when it fails.
bool tervaneModels(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    // The child is run as `python -m tervane_models <arguments>`, so the package's command line
    // does the work.
    std::vector<std::string> all = {"-m", "tervane_models"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto result = Testing::runProcess(TERVANE_PYTHON, all, {}, pythonEnvironment(environment));
    // The check is non-fatal, so the caller keeps control. The returned flag lets SetUpTestSuite
    // record readiness instead of aborting inside a static hook.
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.exitStatus == 0;
}

void writeFloats(const fs::path& path, std::span<const float> values) {
    // Writes the raw float bytes in the machine's own order, with no header or count. The reader
    // infers the length from the file size.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

/// Harmonics with a drifting pitch that comes and goes, a noise floor and a silent start:
/// enough structure for random networks to give varied outputs.
std::vector<float> testAudio(double seconds, std::uint32_t seed) {
    // A fixed seed gives the same signal on every run. That keeps the chunk and frame counts
    // asserted later stable.
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    // For example, 14 s gives 224000 samples at 16 kHz.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The phase advances by the instantaneous frequency over the sample rate. The pitch swings
        // between 80 and 160 Hz at 0.3 Hz.
        phase += 2 * std::numbers::pi * (120 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t)) / 16000;
        double voiced = 0;
        // Five harmonics with amplitude 1/k give a sawtooth-like voiced tone.
        for (int k = 1; k <= 5; ++k) voiced += std::sin(k * phase) / k;
        // The tone is on while a 0.5 Hz sine is above -0.3, which is more than half of each 2 s
        // cycle. It is always off for the first 8000 samples (0.5 s). Noise is added in both
        // states.
        const bool on = std::sin(2 * std::numbers::pi * 0.5 * t) > -0.3 && i >= 8000;
        samples[i] = static_cast<float>((on ? 0.2 * voiced : 0.0) + noise(generator));
    }
    return samples;
}

std::string scientific(double value) {
    std::ostringstream text;
    // Two decimals in scientific form, for example 1.23e-05, as recorded in the test properties.
    text << std::scientific << std::setprecision(2) << value;
    return text.str();
}

double maxDifference(std::span<const float> got, const json& expected) {
    // A size mismatch is reported but not fatal. The loop stops at the shorter length, so it never
    // reads past either side. Two empty inputs give 0.
    EXPECT_EQ(got.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - expected[i].get<double>()));
    }
    return worst;
}

// Shares one replica, one conversion and one scratch directory across all tests of the suite. Each
// test starts only if both suite steps succeeded.
class ConvertedDiarizationModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory is heap-allocated so it outlives each test. TearDownTestSuite deletes it.
        directory_ = new Testing::TemporaryDirectory("tervane-converted-diarization");
        // With &&, conversion is skipped when the replica step fails, and ready_ stays false.
        ready_ = tervaneModels({"replica", "community-1", "--size", "tiny", (*directory_ / "community-1").string()}) &&
                 tervaneModels({"convert", "community-1", (*directory_ / "community-1").string(), models().string()});
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }

    // Only valid between SetUpTestSuite and TearDownTestSuite, because it dereferences directory_.
    static fs::path models() { return *directory_ / "models"; }

    /// The Python modules' answer to `request` (audio and replica filled in here).
    static json reference(json request, const std::vector<float>& audio) {
        // Each call overwrites the same audio, request and response files in the shared directory,
        // so results from earlier calls must already be read.
        const fs::path audioFile = *directory_ / "audio.f32";
        writeFloats(audioFile, audio);
        // The request arrives by value, so adding the replica and audio paths leaves the caller's
        // object unchanged.
        request["replica"] = (*directory_ / "community-1").string();
        request["audio"] = audioFile.string();
        const fs::path requestFile = *directory_ / "request.json";
        const fs::path responseFile = *directory_ / "response.json";
        std::ofstream(requestFile) << request.dump();
        const auto result = Testing::runProcess(
            TERVANE_PYTHON,
            {std::string(TERVANE_SOURCE_DIR) + "/Tests/Models/Diarization/reference_outputs.py", requestFile.string(),
             responseFile.string()},
            {}, pythonEnvironment());
        // A failing script is reported here. The parse below then reads whatever response file
        // exists.
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        std::ifstream response(responseFile);
        return json::parse(response);
    }

    // Fails each test up front when the suite setup failed, instead of letting it load models that
    // were never written.
    void SetUp() override { ASSERT_TRUE(ready_) << "the replica could not be made or converted"; }

    static inline Testing::TemporaryDirectory* directory_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(ConvertedDiarizationModels, OfflineStagesMatchThePythonModules) {
    // 14 s of signal with seed 3, the input to every offline stage below.
    const std::vector<float> audio = testAudio(14.0, 3);
    const auto segmentationModel = MLModel::load(models() / "Segmentation.mlmodelc");
    const auto fbankModel = MLModel::load(models() / "FBank.mlmodelc");
    const auto embeddingModel = MLModel::load(models() / "Embedding.mlmodelc");
    const auto rhoModel = MLModel::load(models() / "PldaRho.mlmodelc");
    const std::vector<double> psi = OfflineDiarizerModels::readPLDAPsi(models() / "plda-parameters.json");
    const OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();

    const ArrayAudioSampleSource source(audio);
    // Segmentation splits the audio into overlapping windows and gives per-frame log-probabilities
    // for each chunk.
    const SegmentationOutput segmentation = OfflineSegmentationProcessor().process(source, *segmentationModel, config);
    const PLDATransform plda(rhoModel, psi);
    const std::vector<TimedEmbedding> embeddings =
        OfflineEmbeddingExtractor(fbankModel, embeddingModel, plda, config).extractEmbeddings(audio, segmentation);
    // Seven chunks of 589 frames each are the shape the reference script is expected to reproduce.
    ASSERT_EQ(segmentation.numChunks, 7);  // starts 0, 2, ..., 12 s
    ASSERT_EQ(segmentation.numFrames, 589);
    ASSERT_FALSE(embeddings.empty());

    json request;
    for (const double offset : segmentation.chunkOffsets) {
        // Chunk offsets are in seconds. The Python side takes sample indices, for example 2.0 s
        // becomes 32000.
        request["segmentation_starts"].push_back(static_cast<std::int64_t>(std::llround(offset * 16000)));
    }
    // 40 PLDA inputs: two batches of the transform's 32.
    std::vector<std::vector<float>> pldaInputs;
    for (const TimedEmbedding& embedding : embeddings) {
        // Each embedding is sent as the sample start of its chunk plus the library's frame
        // weights. Python then recomputes from the same chunk and weights, not from its own
        // segmentation.
        request["embeddings"].push_back(
            {{"start", std::llround(segmentation.chunkOffsets[static_cast<std::size_t>(embedding.chunkIndex)] * 16000)},
             {"weights", embedding.frameWeights}});
    }
    // A fixed seed makes the 256-dimensional standard-normal PLDA inputs the same in every run and
    // on both sides.
    std::mt19937 generator(5);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 40; ++i) {
        std::vector<float> values(256);
        for (float& value : values) value = normal(generator);
        pldaInputs.push_back(values);
    }
    request["plda_inputs"] = pldaInputs;
    const json expected = reference(request, audio);

    // Segmentation: the library's log-probabilities per window (log-softmax of log-softmax is
    // the identity).
    double worst = 0;
    for (std::size_t chunk = 0; chunk < segmentation.logProbs.size(); ++chunk) {
        // Compares chunk by chunk, taking the worst absolute difference over all windows.
        worst = std::max(worst, maxDifference(segmentation.logProbs[chunk].values(), expected["segments"][chunk]));
    }
    EXPECT_LT(worst, 1e-4) << "segmentation";
    RecordProperty("segmentationMaxDifference", scientific(worst));

    // Embeddings: filter bank and network from the library's own chunks and weights.
    worst = 0;
    // A fatal size check, so `expected["embeddings"][i]` below is always in range.
    ASSERT_EQ(expected["embeddings"].size(), embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // The scale is at least 1. Small embeddings compare absolutely and larger ones relatively;
        // for example, a peak of 20 divides the difference by 20.
        double scale = 1.0;
        for (const auto& value : expected["embeddings"][i]) scale = std::max(scale, std::abs(value.get<double>()));
        worst = std::max(worst, maxDifference(embeddings[i].embedding256, expected["embeddings"][i]) / scale);
    }
    EXPECT_LT(worst, 1e-3) << "embedding";
    RecordProperty("embeddingMaxRelativeDifference", scientific(worst));

    // PLDA: the transform's rho against the float64 projection, and psi as written.
    const auto rho = plda.transform(pldaInputs);
    worst = 0;
    for (std::size_t i = 0; i < rho.size(); ++i) {
        for (std::size_t d = 0; d < 128; ++d) {
            // `rho[i][d]` is compared with Python's double-precision projection at the same index.
            worst = std::max(worst, std::abs(rho[i][d] - expected["rho"][i][d].get<double>()));
        }
    }
    EXPECT_LT(worst, 1e-4) << "rho";
    RecordProperty("rhoMaxDifference", scientific(worst));
    ASSERT_EQ(psi.size(), 128U);
    for (std::size_t d = 0; d < 128; ++d) {
        // The tolerance is relative to the expected psi value, one part in a million.
        EXPECT_NEAR(psi[d], expected["psi"][d].get<double>(), 1e-6 * expected["psi"][d].get<double>());
    }
}

TEST_F(ConvertedDiarizationModels, OnlineBundlesMatchThePythonModulesAndRunTheOnlineDiarizer) {
    // 10 s with seed 7 is exactly one window, so the whole signal fills the inputs built below.
    const std::vector<float> audio = testAudio(10.0, 7);
    const DiarizerModels online =
        DiarizerModels::load(models() / "pyannote_segmentation.mlmodelc", models() / "wespeaker_v2.mlmodelc");
    std::vector<float> mask(589);
    // Alternating 50-frame blocks: frames 0–49 on, 50–99 off, and so on up to frame 588.
    for (std::size_t f = 0; f < mask.size(); ++f) mask[f] = (f / 50) % 2 == 0 ? 1.0F : 0.0F;

    auto audioInput = MLMultiArray::make({1, 1, window}, MLMultiArrayDataType::float32);
    auto waveform = MLMultiArray::make({3, window}, MLMultiArrayDataType::float32);
    auto maskInput = MLMultiArray::make({3, 589}, MLMultiArrayDataType::float32);
    // Only the first `window` values are set. In the three-row waveform that is row 0 only; the
    // same holds for the mask below.
    for (std::int64_t i = 0; i < window; ++i) {
        audioInput->setValue(i, audio[static_cast<std::size_t>(i)]);
        waveform->setValue(i, audio[static_cast<std::size_t>(i)]);
    }
    for (std::int64_t f = 0; f < 589; ++f) maskInput->setValue(f, mask[static_cast<std::size_t>(f)]);
    // Calls the bundles directly with named inputs, skipping the manager, to compare raw outputs.
    const auto segments = Testing::fixtureOutput(
        *online.segmentationModel()->prediction(*Testing::fixtureInputs({{"audio", audioInput}})), "segments");
    const auto embedding = Testing::fixtureOutput(
        *online.embeddingModel()->prediction(*Testing::fixtureInputs({{"waveform", waveform}, {"mask", maskInput}})),
        "embedding");
    // 1 batch × 589 frames × 7 classes; the embedding gives one 256-value row per mask row.
    ASSERT_EQ(segments->shape(), (MLShape{1, 589, 7}));
    ASSERT_EQ(embedding->shape(), (MLShape{3, 256}));

    const fs::path waveformFile = *directory_ / "online.f32";
    // The online reference reads only the first window of samples, from its own file.
    writeFloats(waveformFile, std::span(audio).first(window));
    const json expected = reference({{"online", {{"waveform", waveformFile.string()}, {"mask", mask}}}}, audio);
    const std::vector<double> gotSegments = Testing::fixtureValues(*segments);
    const std::vector<double> gotEmbedding = Testing::fixtureValues(*embedding);
    // Narrowed to float so the shared maxDifference helper can be used.
    const std::vector<float> segmentValues(gotSegments.begin(), gotSegments.end());
    // Only row 0 had real waveform and mask values on both sides, so only it is compared.
    const std::vector<float> firstRow(gotEmbedding.begin(), gotEmbedding.begin() + 256);
    EXPECT_LT(maxDifference(segmentValues, expected["online_segments"]), 1e-4);
    EXPECT_LT(maxDifference(firstRow, expected["online_embedding"]), 1e-3);
    // Rows 1 and 2 have no Python counterpart, so they are only required to be finite.
    for (std::size_t i = 256; i < gotEmbedding.size(); ++i) ASSERT_TRUE(std::isfinite(gotEmbedding[i]));

    // The whole online pipeline runs on them.
    DiarizerManager manager;
    // The manager must be initialised with the bundles before diarization runs.
    manager.initialize(online);
    // 25 s with seed 8 spans several windows. The checks below look only at each segment's order
    // and embedding size, not at how many segments there are.
    const DiarizationResult result = manager.performCompleteDiarization(testAudio(25.0, 8), 16000, 0.0);
    for (const auto& segment : result.segments) {
        EXPECT_LE(segment.startTimeSeconds, segment.endTimeSeconds);
        EXPECT_EQ(segment.embedding.size(), 256U);
    }
}

TEST_F(ConvertedDiarizationModels, TheCacheLayoutLoadsWithoutADownload) {
    Testing::LoopbackHTTPServer hub;  // knows no repository: any fetch fails
    // Keeps the hub connection on the local server for the test's lifetime, so a download attempt
    // would fail rather than succeed.
    Testing::ScopedHubConnection connection(hub);
    const Testing::TemporaryDirectory data("tervane-converted-cache");
    // The same XDG_DATA_HOME goes to this process's environment and to the converter below. The
    // converter then writes into the cache the loaders search.
    connection.environment().set("XDG_DATA_HOME", data.path().string());
    // The return value is not needed, because tervaneModels already records a failure.
    tervaneModels({"convert", "community-1", (*directory_ / "community-1").string(), "--into-cache"},
                  {"XDG_DATA_HOME=" + data.path().string()});

    // Loading with no arguments must resolve from the cache just written.
    const OfflineDiarizerModels offline = OfflineDiarizerModels::load();
    EXPECT_EQ(offline.pldaPsi().size(), 128U);
    const DiarizerModels online = DiarizerModels::load();
    EXPECT_TRUE(online.segmentationModel() && online.embeddingModel());
}

TEST_F(ConvertedDiarizationModels, TheToolWritesTurnsAndEmbeddings) {
    if (!Testing::canSpeak()) GTEST_SKIP() << "espeak-ng is not installed";
    const Testing::TemporaryDirectory work("tervane-converted-tool");
    // Fixture ASR models let the tool run its recognition step, while the diarizer models come
    // from the converted replica.
    Testing::writeAsrFixtureModels(work / "asr");
    // The text is long enough to span more than one segmentation window, which exercises chunking.
    Testing::writeSpeechWav(work / "speech.wav",
                            "Good morning. This recording checks that converted diarization models run in the tool. "
                            "It has to be long enough for more than one segmentation window, so it goes on a little.");
    const auto result = Testing::runProcess(VEXORA_TRANSCRIBE_PATH,
                                            {"--asr-models", (work / "asr").string(), "--diarizer-models",
                                             models().string(), "--file", (work / "speech.wav").string(), "--output",
                                             (work / "out.json").string()});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Besides the exit status, standard error must not report a diarization failure.
    EXPECT_EQ(result.standardError.find("speaker diarization failed"), std::string::npos) << result.standardError;
    std::ifstream file(work / "out.json");
    const json document = json::parse(file);
    ASSERT_FALSE(document["speakers"].empty());
    ASSERT_FALSE(document["embeddings"].empty());
    // Embeddings are keyed by speaker, and each must have the model's 256 dimensions.
    for (const auto& [speaker, vector] : document["embeddings"].items()) {
        EXPECT_EQ(vector.size(), 256U) << speaker;
    }
}

}  // namespace
}  // namespace Tervane
