/*
 * Checks the ASR records and the model-set loading around them: the default decoding settings and
 * encoder frame counts, which vocabulary JSON keys become token ids, the order in which
 * `loadAsrModels` opens its pieces, and how cache folders are found, named and filled. Several
 * tests write fixture bundles or vocabularies into a fresh temporary directory and then load from
 * it. The cache tests also show that a folder spelled with trailing separators or "." names the
 * same folder, including for a download served by a local loopback hub.
 */
#include <Tervane/ASR/ASRTypes.hpp>
#include <Tervane/ASR/AsrModels.hpp>

#include <Tervane/Shared/FileLocations.hpp>

#include "Support/AsrFixtures.hpp"
#include "Support/LoopbackHTTPServer.hpp"
#include "Support/ScopedHubConnection.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace Tervane;
using Tervane::Testing::TemporaryDirectory;

// Creates the missing parent folders first, so a test can write into a repository folder that does
// not exist yet. The stream truncates, so writing again replaces the earlier text.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// MARK: - Records

TEST(ASRTypes, DefaultsConstantsAndDescriptions) {
    const ASRConfig config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.tdtConfig.blankId, 8192);
    EXPECT_EQ(config.tdtConfig.maxSymbolsPerStep, 10);
    EXPECT_EQ(config.tdtConfig.maxTokensPerChunk, 150);
    EXPECT_EQ(config.tdtConfig.consecutiveBlankLimit, 5);
    EXPECT_EQ(config.tdtConfig.boundarySearchFrames, 20);

    // The expected counts are the sample count divided by 1280, rounded up. For example, 16000 /
    // 1280 = 12.5 gives 13, 240000 gives 187.5 and so 188, 1281 gives 2, and 0 gives 0 frames.
    const std::pair<std::int64_t, int> frames[] = {{16000, 13}, {240000, 188}, {1280, 1}, {1281, 2}, {0, 0}};
    for (const auto& [samples, expected] : frames) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    }

    ASRResult result;
    // With 30 s of audio processed in 1.5 s, `rtfx` is 30 / 1.5 = 20.
    result.duration = 30;
    result.processingTime = 1.5;
    EXPECT_FLOAT_EQ(result.rtfx(), 20.0F);

    EXPECT_EQ(ASRError::processingFailed("Invalid encoder output").description(),
              "ASR processing failed: Invalid encoder output");
    EXPECT_EQ(ASRError::notInitialized().description(), "AsrManager not initialized. Call initialize() first.");
}

// MARK: - Vocabulary

TEST(AsrModelsVocabulary, NamesMustBeSignedDecimalIntegers) {
    // Only whole signed decimal keys survive. A leading '+' or leading zeros are accepted, and the
    // 64-bit minimum is kept. Keys that are empty, a lone sign, padded with spaces, followed by
    // letters, or too large for 64 bits are dropped.
    const AsrVocabulary vocabulary = AsrModels::vocabularyFromJSON(
        R"({"+12": "a", "-3": "b", "007": "c", "12a": "x", "": "y", " 1": "z", "1 ": "w", "+": "v",
            "99999999999999999999": "too big", "-9223372036854775808": "lowest"})");
    const AsrVocabulary expected{{12, "a"}, {-3, "b"}, {7, "c"}, {INT64_MIN, "lowest"}};
    EXPECT_EQ(vocabulary, expected);
}

TEST(AsrModelsVocabulary, AnythingButAnObjectOfStringsIsEmpty) {
    // An array, a non-string or null value, a bare string, or an empty object all give an empty
    // vocabulary. Text that is not JSON at all throws instead.
    for (const char* text : {R"(["a", "b"])", R"({"1": "a", "2": 3})", R"("text")", R"({"1": null})", "{}"}) {
        EXPECT_TRUE(AsrModels::vocabularyFromJSON(text).empty()) << text;
    }
    EXPECT_ANY_THROW((void)AsrModels::vocabularyFromJSON("{not json"));
}

// MARK: - The tool's loader

TEST(LoadAsrModels, LoadsTheFourBundlesAndTheVocabulary) {
    TemporaryDirectory directory;
    Testing::writeAsrFixtureModels(directory.path());
    const AsrModels models = loadAsrModels(directory.path());
    ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.joint->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.at(1), "\u2581hel");
    EXPECT_EQ(models.vocabulary.at(7883), ".");

    // A joint network whose manifest names the older version makes the set the older one.
    Testing::FixtureModel joint = Testing::asrJointFixture();
    joint.metadata = {{"modelVersion", "v2"}};
    std::filesystem::remove_all(directory / "JointDecision.mlmodelc");
    Testing::writeFixtureBundle(directory.path(), "JointDecision.mlmodelc", joint);
    EXPECT_EQ(loadAsrModels(directory.path()).version, AsrModelVersion::v2);
}

TEST(LoadAsrModels, FailsAtTheFirstMissingPieceInLoadingOrder) {
    // The failures show the order: the vocabulary file is read first, then the encoder is the
    // first bundle opened.
    TemporaryDirectory directory;
    // Nothing there: the vocabulary is read before any bundle is opened.
    try {
        (void)loadAsrModels(directory.path());
        FAIL() << "loaded from an empty directory";
    } catch (const FileError& error) {
        EXPECT_EQ(error.path(), directory / "parakeet_vocab.json");
    }

    // A vocabulary but no bundles at all: the encoder is the first bundle tried.
    writeFile(directory / "parakeet_vocab.json", R"({"1": "a"})");
    try {
        (void)loadAsrModels(directory.path());
        FAIL() << "loaded without bundles";
    } catch (const ModelRuntimeError& error) {
        EXPECT_NE(error.bundle().find("Encoder.mlmodelc"), std::string::npos) << error.description();
    }

    // The directory still holds no bundles here, so any thrown error is accepted rather than one
    // particular kind.
    writeFile(directory / "parakeet_vocab.json", "not json");
    EXPECT_ANY_THROW((void)loadAsrModels(directory.path()));
}

// MARK: - Cache folders

TEST(AsrModelsCache, VersionsFoldersAndExistence) {
    using V = AsrModelVersion;
    // The version is found case-insensitively anywhere in the path. A path naming neither version
    // gives no version.
    EXPECT_EQ(AsrModels::inferredVersion("/x/PARAKEET-TDT-0.6B-V2-COREML/y"), V::v2);
    EXPECT_EQ(AsrModels::inferredVersion("/x/parakeet-tdt-0.6b-v3-coreml"), V::v3);
    EXPECT_EQ(AsrModels::inferredVersion("/somewhere/else"), std::nullopt);

    TemporaryDirectory root;
    const fs::path v3 = root / "parakeet-tdt-0.6b-v3-coreml";
    const fs::path unrelated = root / "models";  // no version in the name: the v3 folder beside it counts
    // `modelsExist` on the unrelated folder looks at the v3 folder beside it. It is false until
    // every required bundle folder and the vocabulary file are present there.
    EXPECT_FALSE(AsrModels::modelsExist(unrelated));
    for (const std::string& name : AsrModels::requiredModelNames()) {
        fs::create_directories(v3 / name);
    }
    EXPECT_FALSE(AsrModels::modelsExist(unrelated)) << "the vocabulary is required too";
    writeFile(v3 / "parakeet_vocab.json", "{}");
    EXPECT_TRUE(AsrModels::modelsExist(unrelated));
    // Passing a version restricts the check to that version's folder, so the v3 folder does not
    // satisfy a v2 request.
    EXPECT_TRUE(AsrModels::modelsExist(v3, V::v3));
    EXPECT_FALSE(AsrModels::modelsExist(v3, V::v2));

    writeFile(v3 / "parakeet_vocab.json", R"({"5": "\u2581five"})");
    EXPECT_EQ(AsrModels::loadVocabulary(v3, V::v3), (AsrVocabulary{{5, "\u2581five"}}));
    writeFile(v3 / "parakeet_vocab.json", "[broken");
    try {
        (void)AsrModels::loadVocabulary(v3, V::v3);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.description(), "Failed to load ASR models: Vocabulary parsing failed");
    }
    // A v2 request on the v3 folder resolves to the sibling v2 folder under the same root. That
    // path is what the not-found message reports.
    try {
        (void)AsrModels::loadVocabulary(v3, V::v2);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.description(), "ASR model 'parakeet_vocab.json' not found at: " +
                                           (root / "parakeet-tdt-0.6b-v2-coreml" / "parakeet_vocab.json").string());
    }
}

/// The spellings of one repository folder that must all name it.
std::vector<fs::path> spellingsOf(const fs::path& folder) {
    // Five spellings of one folder: plain, one or two trailing slashes, a trailing ".", and "/./".
    return {folder, folder.string() + "/", folder.string() + "//", folder / ".", folder.string() + "/./"};
}

TEST(AsrModelsCache, ATrailingSeparatorNamesTheSameFolder) {
    // Trailing separators and a trailing "." are dropped before taking the parent. So "./" gives
    // "..", ".." gives "../..", and the root stays the root.
    const std::pair<fs::path, fs::path> cases[] = {
        // path as given, the folder holding it
        {"/models/repo/", "/models"},  {"/models/repo//", "/models"}, {"/models/repo/.", "/models"},
        {"/models/repo", "/models"},   {"repo/", "."},                {"repo", "."},
        {"./", ".."},                  {"..", "../.."},               {"/", "/"},
    };
    for (const auto& [given, holder] : cases) {
        EXPECT_EQ(containingFolder(given), holder) << given;
    }
    EXPECT_EQ(folderPath("/models/repo/./"), fs::path("/models/repo"));

    TemporaryDirectory root;
    const fs::path v3 = root / "parakeet-tdt-0.6b-v3-coreml";
    for (const std::string& name : AsrModels::requiredModelNames()) {
        fs::create_directories(v3 / name);
    }
    writeFile(v3 / "parakeet_vocab.json", R"({"5": "five"})");
    // Each spelling must pass both existence checks and read the same vocabulary as the plain
    // folder.
    for (const fs::path& spelling : spellingsOf(v3)) {
        SCOPED_TRACE(spelling.string());
        EXPECT_TRUE(AsrModels::modelsExist(spelling));
        EXPECT_TRUE(AsrModels::modelsExist(spelling, AsrModelVersion::v3));
        EXPECT_EQ(AsrModels::loadVocabulary(spelling, AsrModelVersion::v3), (AsrVocabulary{{5, "five"}}));
    }
}

TEST(AsrModelsCache, ADownloadToAFolderWithATrailingSeparatorFillsThatFolder) {
    // The hub connection is scoped to this test and points downloads at the loopback server, which
    // serves the fixture bundles under the parakeet repository path.
    Testing::LoopbackHTTPServer hub;
    const Testing::ScopedHubConnection connection(hub);
    const TemporaryDirectory hubSource("tervane-hub");
    Testing::writeAsrFixtureModels(hubSource.path());
    const auto served = Testing::serveFolderAsHubRepository(hub, Repo(Repo::parakeet).remotePath(), hubSource.path());
    const TemporaryDirectory cache("tervane-cache");
    const fs::path folder = cache / Repo(Repo::parakeet).folderName();

    const AsrModels models = AsrModels::downloadAndLoad(folder.string() + "/");

    EXPECT_EQ(models.vocabulary.at(1), "\u2581hel");
    for (const auto& file : served) EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_FALSE(fs::exists(folder / folder.filename())) << "no second copy nested inside the folder";
    const auto requests = hub.requests().size();
    // After the first download, each spelling is returned as is by `download` and loads the same
    // vocabulary. The request count below shows no file was fetched for any of them.
    for (const fs::path& spelling : spellingsOf(folder)) {
        EXPECT_EQ(AsrModels::download(spelling), spelling);
        EXPECT_EQ(AsrModels::load(spelling).vocabulary.size(), models.vocabulary.size());
    }
    EXPECT_EQ(hub.requests().size(), requests) << "a complete folder is never fetched again";
}

TEST(AsrModelsCache, DefaultDirectoryLiesUnderTheApplicationSupportFolder) {
    // The caller's XDG_DATA_HOME is saved and put back afterwards, or unset if it was absent, so
    // other tests see it unchanged.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2),
              fs::path("/data/home/Tervane/Models/parakeet-tdt-0.6b-v2-coreml"));
    // Without a version the default cache folder is the v3 one.
    EXPECT_EQ(AsrModels::defaultCacheDirectory(), fs::path("/data/home/Tervane/Models/parakeet-tdt-0.6b-v3-coreml"));
    if (saved != nullptr) {
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
