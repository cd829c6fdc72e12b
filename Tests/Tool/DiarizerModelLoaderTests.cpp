// The tool's diarization model loader, tested in-process like the rest of the tool.
#define VEXORA_TRANSCRIBE_NO_MAIN
#include "vexora_transcribe/main.cpp"

#include "Support/DiarizerFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using Tervane::Testing::TemporaryDirectory;

// Parent folders are created first, so a file can go into a folder the fixture did not make. The
// stream is a temporary, so the text is flushed and the file closed before the call returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The filterbank model must be held to the CPU, while the other three bundles may use every
// compute unit. All four must allow low-precision accumulation on the GPU.
TEST(DiarizerModelLoader, LoadsTheFourBundlesAndPsiFromTheDirectory) {
    const TemporaryDirectory directory("tervane-tool-diarizer");
    Tervane::Testing::writeDiarizerFixtureModels(directory.path());
    const OfflineDiarizerModels models = loadDiarizerModels(directory.path());
    for (const auto& [model, units] : {std::pair{models.segmentationModel(), MLComputeUnits::all},
                                       std::pair{models.fbankModel(), MLComputeUnits::cpuOnly},
                                       std::pair{models.embeddingModel(), MLComputeUnits::all},
                                       std::pair{models.pldaRhoModel(), MLComputeUnits::all}}) {
        ASSERT_TRUE(model);
        EXPECT_EQ(model->configuration().computeUnits, units);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    // Named inputs and outputs must appear in the descriptions. That shows each bundle's contents
    // were read, not only that its folder was found.
    EXPECT_TRUE(models.segmentationModel()->modelDescription().inputDescriptionsByName.count("audio"));
    EXPECT_TRUE(models.fbankModel()->modelDescription().outputDescriptionsByName.count("fbank_features"));
    // Psi is read as 128 doubles. One element is compared with the fixture's value, so the values,
    // not only the length, come through.
    ASSERT_EQ(models.pldaPsi().size(), 128U);
    EXPECT_DOUBLE_EQ(models.pldaPsi()[64], 1.5);
    // Real compilation time varies from run to run, so only its sign is checked.
    EXPECT_GE(models.compilationDuration(), 0);
}

TEST(DiarizerModelLoader, ReportsWhatIsMissingToItsCaller) {
    const TemporaryDirectory directory("tervane-tool-diarizer-missing");
    Tervane::Testing::writeDiarizerFixtureModels(directory.path());

    // Only the top level counts: a copy in a repository folder is not looked at.
    fs::create_directories(directory / "speaker-diarization-offline");
    // Moving the file into a subfolder leaves the top level without it. The loader must fail
    // rather than search below.
    fs::rename(directory / "plda-parameters.json", directory / "speaker-diarization-offline" / "plda-parameters.json");
    EXPECT_THROW((void)loadDiarizerModels(directory.path()), FileError);

    // The file is back at the top level, but its text is cut off mid-object. The parser's own
    // exception must reach the caller unwrapped.
    writeText(directory / "plda-parameters.json", "{\"tensors\": ");
    EXPECT_THROW((void)loadDiarizerModels(directory.path()), nlohmann::json::parse_error);

    // The PLDA file is still unparsable here, yet a missing bundle must surface as
    // ModelRuntimeError. So the bundles are opened before the parameters are parsed.
    fs::remove_all(directory / "Embedding.mlmodelc");
    EXPECT_THROW((void)loadDiarizerModels(directory.path()), ModelRuntimeError);
}

// A document that parses but is not PLDA parameters ends the process with status 1 rather than
// throwing, so this is a death test.
TEST(DiarizerModelLoader, ParametersThatAreNotPldaEndTheRun) {
    // In the threadsafe style, the child re-runs the test binary up to this statement instead of
    // forking a process that may already hold runtime threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TemporaryDirectory directory("tervane-tool-plda");
    Tervane::Testing::writeDiarizerFixtureModels(directory.path());
    const fs::path file = directory / "plda-parameters.json";
    // Each document is valid JSON but wrong in one way: psi of the wrong size, no psi at all, a
    // single-character data field, and a root that is not an object.
    const std::vector<std::string> documents = {
        R"({"tensors": {"psi": {"data_base64": "AAAA"}}})",  // 3 bytes
        R"({"tensors": {"phi": {}}})",
        R"({"tensors": {"psi": {"data_base64": "A"}}})",
        R"([])",
    };
    for (std::size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i]);
        writeText(file, documents[i]);
        // The anchors require standard error to be exactly this one line and nothing else.
        EXPECT_EXIT((void)loadDiarizerModels(directory.path()), ::testing::ExitedWithCode(1),
                    "^vexora-transcribe: invalid PLDA parameters\n$");
    }
    // A well-formed document then loads again. Both values are exact in float and double, so the
    // widened psi compares exactly.
    writeText(file, Tervane::Testing::pldaParametersJson({0.25F, 4.0F}));
    EXPECT_EQ(loadDiarizerModels(directory.path()).pldaPsi(), (std::vector<double>{0.25, 4.0}));
}

}  // namespace
