/*
 * Exercises the model download and load paths of DownloadUtils and AssetDownloader against a
 * loopback HTTP server that plays the hub, with the library pointed at it through a scoped hub
 * connection and environment. Each test scripts the hub's tree listings and file answers, runs a
 * download or load into a temporary cache, then checks the files on disk, the requests the server
 * saw, the thrown error kinds and descriptions, and the captured DownloadUtils log lines. Retry
 * waits go to the fixture's `waits` vector through a swapped-in sleeper, so back-off is checked
 * without sleeping. The bundles that must really load are written by the fixture helper from a
 * tiny doubling model.
 */
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Shared/AssetDownloader.hpp>
#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Shared/ModelRegistry.hpp>

#include "Support/CapturingLogSink.hpp"
#include "Support/LoopbackHTTPServer.hpp"
#include "Support/ModelFixtures.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ScopedHubConnection.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Tervane {
namespace {

namespace fs = std::filesystem;
using DownloadUtils::HuggingFaceDownloadError;
using Testing::LoopbackHTTPServer;
using Testing::ScriptedResponse;
using ::testing::HasSubstr;

// Reads the whole file in binary mode, so the test compares exact bytes with what the hub served.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Parent folders are created first so a test can drop a file deep inside a cache folder that does
// not exist yet; the temporary stream is flushed and closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

/// Every regular file below `root`, as paths relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
    // A missing root yields an empty set instead of throwing, so tests can assert that a folder
    // was never created.
    std::set<std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Paths are made relative to `root` so the set compares directly with hub paths such as
        // "bundle/coremldata.bin".
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

// One listing entry in the shape the tree route returns: a path relative to the repo root and a
// type of "file" or "directory".
nlohmann::json entry(const std::string& path, const std::string& type) { return {{"path", path}, {"type", type}}; }

/// A small model bundle that loads for real: y = 2x.
Testing::FixtureModel doublingModel() {
    // The forward function doubles its 1x4 float input, so a loaded bundle can be checked by a
    // real prediction: 1,2,3,4 gives 2,4,6,8.
    return {.source = R"(
        def forward(self, x):
            return {"y": x * 2.0}
        )",
            .inputs = {{"x", MLMultiArrayDataType::float32, {1, 4}}},
            .outputs = {{"y", MLMultiArrayDataType::float32, {1, 4}}}};
}

/// A fake hub on loopback, with the library pointed at it, no token, no proxies and retries
/// that record their waits instead of sleeping.
class ModelDownloadTests : public ::testing::Test {
protected:
    // The previous sleeper is kept and put back in TearDown, so the recording sleeper never
    // outlives this fixture.
    void SetUp() override {
        previousSleeper = DownloadUtils::setSleeper([this](double seconds) { waits.push_back(seconds); });
    }
    void TearDown() override { DownloadUtils::setSleeper(previousSleeper); }

    static std::string treeRoute(Repo repo, const std::string& path = {}) {
        // An empty path lists the repo root, e.g. "/api/models/<remote>/tree/main"; a folder path
        // is appended after a slash.
        return "/api/models/" + repo.remotePath() + "/tree/main" + (path.empty() ? "" : "/" + path);
    }
    static std::string fileRoute(Repo repo, const std::string& encodedPath) {
        // The path must already be URL-encoded, as in "weights/layer%201.bin", because the server
        // matches it against the raw request path.
        return "/" + repo.remotePath() + "/resolve/main/" + encodedPath;
    }
    // Entries as a vector: a braced single json value would not make a one-element array.
    void serveTree(Repo repo, const std::string& path, const std::vector<nlohmann::json>& entries) {
        hub.route(treeRoute(repo, path), ScriptedResponse::json(nlohmann::json(entries).dump()));
    }
    void serveFile(Repo repo, const std::string& path, std::string body) {
        // A plain 200 answer with no extra headers.
        hub.route(fileRoute(repo, path), {200, std::move(body), {}});
    }

    /// Serves a real bundle written by the fixture helper as `bundleName` of `repo`, and
    /// returns its files' bytes by hub path.
    std::map<std::string, std::string> serveFixtureBundle(Repo repo, const std::string& bundleName) {
        // The source folder is deleted when this function returns, so every file's bytes are read
        // into `served` before that.
        const Testing::TemporaryDirectory source("tervane-hub-source");
        const fs::path bundle = Testing::writeFixtureBundle(source.path(), bundleName, doublingModel());
        std::vector<nlohmann::json> listing;
        std::map<std::string, std::string> served;
        // Every file is listed with its full hub path in one flat bundle listing; no nested
        // directory entries are produced, so the walk stops at the bundle folder.
        for (const auto& file : filesBelow(bundle)) {
            const std::string hubPath = bundleName + "/" + file;
            listing.push_back(entry(hubPath, "file"));
            served[hubPath] = readFile(bundle / file);
            serveFile(repo, hubPath, served[hubPath]);
        }
        // The root listing names only the bundle folder, so the downloader must descend into it to
        // find any file.
        serveTree(repo, "", {entry(bundleName, "directory")});
        serveTree(repo, bundleName, listing);
        return served;
    }

    /// The requests the hub saw for files (not listings).
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests()) {
            // Only "/resolve/main/" requests fetch file bytes; tree listings go to
            // "/api/models/..." and are left out of the count.
            if (request.path.find("/resolve/main/") != std::string::npos) paths.push_back(request.path);
        }
        return paths;
    }

    // Declared before `connection`, which is built from it; members are initialised in declaration
    // order, so this order matters.
    LoopbackHTTPServer hub;
    Testing::ScopedHubConnection connection{hub};
    // Refers into `connection`, so tokens set through it are undone when the connection goes away.
    Testing::ScopedEnvironment& environment = connection.environment();
    // A fresh cache root per test, removed on teardown.
    Testing::TemporaryDirectory cache{"tervane-model-cache"};
    Testing::LogCapture log;
    // Filled by the sleeper installed in SetUp; cleared by tests that check several retry cases in
    // a row.
    std::vector<double> waits;
    DownloadUtils::Sleeper previousSleeper;
};

// The one required bundle for the VAD repo; tests write or serve it under this name.
const std::string vadBundle = ModelNames::VAD::sileroVadFile;

TEST_F(ModelDownloadTests, ACacheHoldingEveryRequiredBundleMakesNoRequest) {
    // The bundle is written straight into the repo's cache folder, so the loader should find it
    // there without asking the hub.
    Testing::writeFixtureBundle(cache / Repo(Repo::vad).folderName(), vadBundle, doublingModel());

    const auto models = DownloadUtils::loadModelsOnce(Repo::vad, {vadBundle}, cache.path(), MLComputeUnits::cpuOnly);

    EXPECT_TRUE(hub.requests().empty());
    ASSERT_EQ(models.size(), 1U);
    const auto& model = models.at(vadBundle);
    EXPECT_TRUE(model->modelDescription().inputDescriptionsByName.contains("x"));
    // The requested compute units reach the model configuration, and low-precision GPU
    // accumulation is switched on as well.
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, ::testing::Contains("Found silero-vad-coreml locally, no download needed"));
    EXPECT_THAT(messages, ::testing::Contains(::testing::MatchesRegex(
                              "Compiled model " + vadBundle + " in [0-9]+\\.[0-9][0-9] ms :: Linux .*")));
}

TEST_F(ModelDownloadTests, BundleChecksFailWithFileSystemErrors) {
    // Three broken bundle names sit next to a good copy of the VAD bundle; each case loads the
    // good bundle first, so the error must come from the second name.
    const fs::path folder = cache / Repo(Repo::vad).folderName();
    Testing::writeFixtureBundle(folder, vadBundle, doublingModel());
    // A plain file where a bundle folder is expected.
    writeFile(folder / "Flat.mlmodelc", "not a bundle");
    // A bundle folder with no coremldata.bin inside it.
    fs::create_directories(folder / "Empty.mlmodelc");

    struct Case {
        std::string name;
        FileSystemError::Code code;
        std::string description;
    };
    const Case cases[] = {
        {"Absent.mlmodelc", FileSystemError::Code::fileNoSuchFile, "Model file not found: Absent.mlmodelc"},
        {"Flat.mlmodelc", FileSystemError::Code::fileReadCorruptFile, "Model path is not a directory: Flat.mlmodelc"},
        {"Empty.mlmodelc", FileSystemError::Code::fileReadCorruptFile,
         "Missing coremldata.bin in model: Empty.mlmodelc"},
    };
    for (const auto& [name, code, description] : cases) {
        try {
            (void)DownloadUtils::loadModelsOnce(Repo::vad, {vadBundle, name}, cache.path(), MLComputeUnits::all);
            ADD_FAILURE() << name << " loaded";
        } catch (const FileSystemError& error) {
            // The error names the full path under the cache folder, not just the bundle name.
            EXPECT_EQ(error.code(), code) << name;
            EXPECT_EQ(error.description(), description);
            EXPECT_EQ(error.path(), folder / name);
        }
    }
    // The log wording differs from the thrown description: it drops "model:".
    EXPECT_THAT(log->messages("DownloadUtils"), ::testing::Contains("Missing coremldata.bin in Empty.mlmodelc"));
    EXPECT_TRUE(hub.requests().empty());
}

// The diarizer listing mixes required bundles, an unrequired bundle, top-level files, a file that
// is already cached and two malformed entries (a numeric path and a missing type), which must add
// nothing.
TEST_F(ModelDownloadTests, ListingDescendsOnlyIntoRequiredBundlesAndKeepsTopLevelTextFiles) {
    const Repo repo = Repo::diarizer;  // no variant: the online bundles
    serveTree(repo, "",
              {entry("pyannote_segmentation.mlmodelc", "directory"), entry("wespeaker_v2.mlmodelc", "directory"),
               entry("Segmentation.mlmodelc", "directory"), entry("config.json", "file"),
               entry("README.txt", "file"), entry("notes.md", "file"), entry("weights.bin", "file"),
               entry("cached.json", "file"), {{"path", 7}, {"type", "file"}}, {{"path", "no-type.json"}}});
    serveTree(repo, "pyannote_segmentation.mlmodelc",
              {entry("pyannote_segmentation.mlmodelc/coremldata.bin", "file"),
               entry("pyannote_segmentation.mlmodelc/model.pt", "file"),
               entry("pyannote_segmentation.mlmodelc/weights", "directory")});
    serveTree(repo, "pyannote_segmentation.mlmodelc/weights",
              {entry("pyannote_segmentation.mlmodelc/weights/layer 1.bin", "file")});
    serveTree(repo, "wespeaker_v2.mlmodelc",
              {entry("wespeaker_v2.mlmodelc/coremldata.bin", "file"), entry("wespeaker_v2.mlmodelc", "directory"),
               entry("pyannote_segmentation.mlmodelc", "directory")});  // loops back: not followed
    serveTree(repo, "Segmentation.mlmodelc", {entry("Segmentation.mlmodelc/coremldata.bin", "file")});

    // Keys are encoded hub paths; "layer%201.bin" must land on disk as "layer 1.bin".
    const std::map<std::string, std::string> served = {
        {"config.json", "{}"},
        {"README.txt", "read me"},
        {"pyannote_segmentation.mlmodelc/coremldata.bin", "manifest one"},
        {"pyannote_segmentation.mlmodelc/model.pt", "program one"},
        {"pyannote_segmentation.mlmodelc/weights/layer%201.bin", "weights"},
        {"wespeaker_v2.mlmodelc/coremldata.bin", "manifest two"},
    };
    for (const auto& [path, body] : served) serveFile(repo, path, body);
    serveFile(repo, "notes.md", "unwanted");
    serveFile(repo, "weights.bin", "unwanted");
    const fs::path folder = cache / repo.folderName();
    // Already in the cache, so it must be counted but not fetched again.
    writeFile(folder / "cached.json", "kept");

    std::vector<double> progress;
    DownloadUtils::downloadRepo(repo, cache.path(), std::nullopt, [&](double fraction) { progress.push_back(fraction); });

    EXPECT_EQ(filesBelow(folder),
              (std::set<std::string>{"cached.json", "config.json", "README.txt",
                                     "pyannote_segmentation.mlmodelc/coremldata.bin",
                                     "pyannote_segmentation.mlmodelc/model.pt",
                                     "pyannote_segmentation.mlmodelc/weights/layer 1.bin",
                                     "wespeaker_v2.mlmodelc/coremldata.bin"}));
    EXPECT_EQ(readFile(folder / "pyannote_segmentation.mlmodelc/weights/layer 1.bin"), "weights");
    EXPECT_EQ(readFile(folder / "cached.json"), "kept");
    EXPECT_TRUE(hub.requests(treeRoute(repo, "Segmentation.mlmodelc")).empty());
    EXPECT_EQ(hub.requests(treeRoute(repo, "wespeaker_v2.mlmodelc")).size(), 1U);
    EXPECT_EQ(hub.requests(treeRoute(repo, "pyannote_segmentation.mlmodelc")).size(), 1U);
    // Six requests for seven counted files: cached.json is one of the seven but is never
    // requested.
    EXPECT_EQ(fileRequests().size(), served.size());  // nothing unwanted, nothing already cached

    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, ::testing::Contains("Downloading speaker-diarization-coreml from HuggingFace..."));
    // Seven is the six served files plus cached.json, matching the seven progress callbacks, the
    // last of which reports 1.0.
    EXPECT_THAT(messages, ::testing::Contains("Found 7 files to download"));
    EXPECT_THAT(messages, ::testing::Contains("Downloaded 7/7 files"));
    EXPECT_THAT(messages, ::testing::Contains("Downloaded all required models for speaker-diarization-coreml"));
    ASSERT_EQ(progress.size(), 7U);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

TEST_F(ModelDownloadTests, ARequiredBundleMissingFromTheHubIsModelNotFound) {
    // The root listing has only config.json, so the required bundle cannot be found.
    serveTree(Repo::vad, "", {entry("config.json", "file")});
    serveFile(Repo::vad, "config.json", "{}");
    try {
        DownloadUtils::downloadRepo(Repo::vad, cache.path());
        FAIL() << "downloaded";
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::modelNotFound);
        // The description names the missing bundle, not the repo.
        EXPECT_EQ(error.description(), "Model file not found: " + vadBundle);
    }
}

TEST_F(ModelDownloadTests, LoadModelsReplacesACorruptCacheFromTheHub) {
    // The hub serves a loadable copy of the bundle, while the cache below holds an empty folder of
    // the same name.
    const auto served = serveFixtureBundle(Repo::vad, vadBundle);
    const fs::path folder = cache / Repo(Repo::vad).folderName();
    // Present, so the first pass skips downloading, but it has no coremldata.bin, so loading
    // fails. loadModels then deletes the folder and downloads again.
    fs::create_directories(folder / vadBundle);  // present, so no download, but not loadable
    writeFile(folder / "stale.txt", "left over");

    const auto models = DownloadUtils::loadModels(Repo::vad, {vadBundle}, cache.path(), MLComputeUnits::cpuOnly);

    ASSERT_TRUE(models.contains(vadBundle));
    const auto input = Testing::fixtureArray({1, 4}, {1, 2, 3, 4});
    // The prediction proves that the re-downloaded copy is the one loaded: 1,2,3,4 doubles to
    // 2,4,6,8.
    const auto result = models.at(vadBundle)->prediction(*Testing::fixtureInputs({{"x", input}}));
    EXPECT_EQ(Testing::fixtureValues(*Testing::fixtureOutput(*result, "y")), (std::vector<double>{2, 4, 6, 8}));

    std::set<std::string> expected;
    for (const auto& [path, bytes] : served) {
        expected.insert(path);
        EXPECT_EQ(readFile(folder / path), bytes) << path;
    }
    // An exact set match: stale.txt is gone, so the whole repo folder was removed before the new
    // download.
    EXPECT_EQ(filesBelow(folder), expected);  // the old folder went, stale file and all
    const auto messages = log->messages("DownloadUtils");
    EXPECT_THAT(messages, ::testing::Contains("First load failed: Missing coremldata.bin in model: " + vadBundle));
    EXPECT_THAT(messages, ::testing::Contains("Deleting cache and re-downloading\u2026"));
    EXPECT_THAT(messages, ::testing::Contains("Models not found in cache at " + folder.string()));
}

TEST_F(ModelDownloadTests, HubErrorsFailTheDownloadWithTheirDescriptions) {
    // Each case fails one route with one status. 503 and 429 both count as rate limiting; other
    // statuses are download failures that carry an HTTP DomainError as the underlying cause.
    const std::string file = vadBundle + "/coremldata.bin";
    struct Case {
        std::string failingRoute;
        int status;
        HuggingFaceDownloadError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {fileRoute(Repo::vad, file), 503, HuggingFaceDownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while downloading " + file},
        {fileRoute(Repo::vad, file), 429, HuggingFaceDownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while downloading " + file},
        {fileRoute(Repo::vad, file), 404, HuggingFaceDownloadError::Kind::downloadFailed,
         "Failed to download " + file + ": HTTP error 404"},
        {treeRoute(Repo::vad, vadBundle), 503, HuggingFaceDownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files"},
        {treeRoute(Repo::vad), 500, HuggingFaceDownloadError::Kind::downloadFailed,
         "Failed to download tree/main: HTTP error 500"},
    };
    for (const auto& [route, status, kind, description] : cases) {
        // A fresh cache root per case, so files left by one case cannot satisfy the next.
        const Testing::TemporaryDirectory root("tervane-model-cache");
        serveFixtureBundle(Repo::vad, vadBundle);
        // Registered after serveFixtureBundle, which has just set a 200 answer for the same path,
        // so this failing answer is the one the download meets.
        hub.route(route, {status, "{\"error\": \"no\"}", {}});
        try {
            DownloadUtils::downloadRepo(Repo::vad, root.path());
            ADD_FAILURE() << route << " " << status << " succeeded";
        } catch (const HuggingFaceDownloadError& error) {
            EXPECT_EQ(error.kind(), kind) << route << " " << status;
            EXPECT_EQ(error.description(), description);
            if (kind == HuggingFaceDownloadError::Kind::rateLimited) {
                EXPECT_EQ(error.statusCode(), status);
            }
            if (kind == HuggingFaceDownloadError::Kind::downloadFailed) {
                try {
                    // The cause is rethrown to check its type; for download failures it is a
                    // DomainError in the "HTTP" domain whose code equals the HTTP status.
                    std::rethrow_exception(error.underlying());
                } catch (const DomainError& underlying) {
                    EXPECT_EQ(underlying.domain(), "HTTP");
                    EXPECT_EQ(underlying.code(), status);
                }
            }
        }
        // Nothing is left under the final name after a failed download.
        EXPECT_FALSE(filesBelow(root.path()).contains(Repo(Repo::vad).folderName() + "/" + file));
        // No temporary download file, whose name contains ".tervane-", is left anywhere in the
        // cache root.
        for (const auto& left : filesBelow(root.path())) EXPECT_THAT(left, ::testing::Not(HasSubstr(".tervane-")));
    }
}

TEST_F(ModelDownloadTests, AnInterruptedDownloadLeavesNoFileAndKeepsEarlierOnes) {
    serveFixtureBundle(Repo::vad, vadBundle);
    const std::string interrupted = vadBundle + "/model.pt";
    // A 64 KiB body, with the connection closed after 32 KiB, so the transfer ends part way.
    ScriptedResponse cut{200, std::string(64 * 1024, 'x'), {}};
    cut.closeAfterBodyBytes = 32 * 1024;
    hub.route(fileRoute(Repo::vad, interrupted), cut);

    try {
        DownloadUtils::downloadRepo(Repo::vad, cache.path());
        FAIL() << "downloaded";
    } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
        // The error's path is the hub path of the cut file, not a path on disk.
        EXPECT_EQ(error.path(), interrupted);
        EXPECT_THAT(error.description(), ::testing::StartsWith("Failed to download " + interrupted + ": "));
        // A cut transfer surfaces as a URLError beneath the download error, not as an HTTP status.
        EXPECT_THROW(std::rethrow_exception(error.underlying()), URLError);
    }
    // The listing comes in order: the manifest before the program.
    EXPECT_EQ(filesBelow(cache / Repo(Repo::vad).folderName()),
              (std::set<std::string>{vadBundle + "/coremldata.bin"}));
}

TEST_F(ModelDownloadTests, ListedPathsThatLeaveTheFolderAreRefusedAndNothingIsWritten) {
    // The cache root sits inside a sandbox beside an "outside" folder, so any write that leaves
    // the cache can be seen.
    const Testing::TemporaryDirectory sandbox("tervane-sandbox");
    const fs::path root = sandbox / "cache";
    const fs::path folder = root / Repo(Repo::vad).folderName();
    const fs::path outside = sandbox / "outside";
    fs::create_directories(outside);

    struct Case {
        std::string path;
        std::string type;
        std::function<void()> prepare;
    };
    // The escapes cover parent steps, an absolute path, backslash separators, an embedded NUL (the
    // length 13 keeps it in the string), ".." used as a folder, and a symlink already inside the
    // cache.
    const Case cases[] = {
        {"../escape.json", "file", {}},
        {"../../escape.json", "file", {}},
        {vadBundle + "/../../escape.json", "file", {}},
        {"/tmp/escape.json", "file", {}},
        {vadBundle + "\\..\\..\\escape.json", "file", {}},
        {vadBundle + std::string("/esc\0ape.json", 13), "file", {}},
        {"..", "directory", {}},
        {vadBundle + "/..", "directory", {}},
        // A link already in the cache must not carry a write out of it.
        {"linked/escape.json", "file", [&] {
             fs::create_directories(folder);
             fs::create_directory_symlink(outside, folder / "linked");
         }},
    };
    for (const auto& [path, type, prepare] : cases) {
        // The root is wiped before each case so the symlink from `prepare` and any earlier files
        // start fresh.
        fs::remove_all(root);
        if (prepare) prepare();
        std::vector<nlohmann::json> bundleListing = {entry(vadBundle + "/coremldata.bin", "file")};
        std::vector<nlohmann::json> topListing = {entry(vadBundle, "directory")};
        (path.rfind(vadBundle, 0) == 0 ? bundleListing : topListing).push_back(entry(path, type));
        serveTree(Repo::vad, "", topListing);
        serveTree(Repo::vad, vadBundle, bundleListing);
        serveFile(Repo::vad, vadBundle + "/coremldata.bin", "manifest");
        // escape.json is served with a 200, so a fetch would succeed; the checks below show that
        // it was never requested at all.
        hub.route(fileRoute(Repo::vad, "escape.json"), {200, "escaped", {}});
        try {
            DownloadUtils::downloadRepo(Repo::vad, root);
            ADD_FAILURE() << path << " was accepted";
        } catch (const HuggingFaceDownloadError& error) {
            EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed) << path;
            EXPECT_EQ(error.path(), path);
            EXPECT_THAT(error.description(), HasSubstr(path));
        }
        // No file request may mention the escaped name, so the listing is refused before any
        // fetch.
        for (const auto& request : fileRequests()) EXPECT_THAT(request, ::testing::Not(HasSubstr("esc"))) << path;
        EXPECT_TRUE(filesBelow(outside).empty()) << path;
        // The whole sandbox is checked, not just the outside folder, since a write could land
        // anywhere above the cache.
        for (const auto& file : filesBelow(sandbox.path())) EXPECT_THAT(file, ::testing::Not(HasSubstr("escape")));
        fs::remove_all(root);
    }
}

TEST_F(ModelDownloadTests, ListingFollowsNestedFoldersOnlySixteenLevelsDeep) {
    struct Case {
        int levels;  // the required bundle's folder is level 1
        bool refused;
    };
    // Levels count the bundle folder as 1 and "deepN" as 2. With 16 the loop adds 14 "/n" folders,
    // ending at level 16; with 17 the last folder is level 17, past the limit.
    for (const auto& [levels, refused] : {Case{16, false}, Case{17, true}, Case{60, true}}) {
        SCOPED_TRACE(levels);
        const Testing::TemporaryDirectory root("tervane-model-cache");
        std::string folder = vadBundle + "/deep" + std::to_string(levels);  // level 2
        serveTree(Repo::vad, "", {entry(vadBundle, "directory")});
        serveTree(Repo::vad, vadBundle, {entry(folder, "directory")});
        std::string tooDeep;
        for (int level = 2; level < levels; ++level) {
            serveTree(Repo::vad, folder, {entry(folder + "/n", "directory")});
            folder += "/n";
            // Records the first folder beyond level 16; the refusal must name it.
            if (level + 1 == 17) tooDeep = folder;
        }
        const std::string bottom = folder + "/bottom.json";
        serveTree(Repo::vad, folder, {entry(bottom, "file")});
        serveFile(Repo::vad, bottom, "{}");
        // The hub fixture keeps requests across cases, so only the requests made from here on are
        // counted.
        const auto requestsBefore = hub.requests().size();

        try {
            DownloadUtils::downloadRepo(Repo::vad, root.path());
            EXPECT_FALSE(refused) << "followed the listing " << levels << " levels deep";
            EXPECT_TRUE(filesBelow(root.path()).contains(Repo(Repo::vad).folderName() + "/" + bottom));
        } catch (const HuggingFaceDownloadError& error) {
            EXPECT_TRUE(refused) << error.description();
            EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
            EXPECT_EQ(error.path(), tooDeep);
            EXPECT_EQ(error.description(),
                      "Failed to download " + tooDeep + ": the listing nests folders more than 16 levels deep");
            // The top, then one request per level allowed; nothing is fetched.
            EXPECT_EQ(hub.requests().size() - requestsBefore, 17U);
            EXPECT_TRUE(filesBelow(root.path()).empty());
        }
    }
}

TEST_F(ModelDownloadTests, RetriesWaitWithDoublingBackOff) {
    const std::string path = "/files/config.json";
    struct Case {
        std::vector<int> statuses;
        int maxAttempts;
        std::optional<HuggingFaceDownloadError::Kind> failure;
        std::vector<double> waits;
    };
    // Waits double from the 1.0 s base: 1, then 2. The all-503 case stops after three requests and
    // waits only twice, so there is no wait after the last attempt. A 404 is retried too and ends
    // as invalidResponse. A maximum of 0 still makes one request.
    const Case cases[] = {
        {{503, 429, 200}, 3, std::nullopt, {1, 2}},
        {{503, 503, 503, 200}, 3, HuggingFaceDownloadError::Kind::rateLimited, {1, 2}},
        {{404}, 2, HuggingFaceDownloadError::Kind::invalidResponse, {1}},
        {{200}, 3, std::nullopt, {}},
        {{503}, 0, HuggingFaceDownloadError::Kind::rateLimited, {}},  // at least one attempt
    };
    for (const auto& [statuses, maxAttempts, failure, expectedWaits] : cases) {
        waits.clear();
        // A fresh server per case, so its request count starts at zero.
        LoopbackHTTPServer server;
        std::vector<ScriptedResponse> answers;
        for (const int status : statuses) answers.push_back({status, "body " + std::to_string(status), {}});
        server.routeSequence(path, answers);
        try {
            const auto [body, response] =
                DownloadUtils::fetchHuggingFaceFile(server.baseURL() + path, "config", maxAttempts, 1.0);
            EXPECT_FALSE(failure) << "succeeded after " << server.requests().size();
            EXPECT_EQ(body, "body 200");
            EXPECT_EQ(response.statusCode, 200);
        } catch (const HuggingFaceDownloadError& error) {
            ASSERT_TRUE(failure) << error.description();
            EXPECT_EQ(error.kind(), *failure);
        }
        EXPECT_EQ(waits, expectedWaits);
        // Every attempt but the last is followed by one recorded wait.
        EXPECT_EQ(server.requests().size(), expectedWaits.size() + 1);
    }
    // The log line gives the attempt number, the label passed in, the error description and the
    // wait with one decimal place.
    EXPECT_THAT(log->messages("DownloadUtils"),
                ::testing::Contains("Download attempt 1 for config failed: Hugging Face rate limit encountered: "
                                    "HTTP 503. Retrying in 1.0s."));
    EXPECT_THAT(log->messages("DownloadUtils"),
                ::testing::Contains("Download attempt 1 for config failed: Received an invalid response from "
                                    "Hugging Face.. Retrying in 1.0s."));
}

TEST_F(ModelDownloadTests, TheTokenGoesToTheHubOnlyAsABearer) {
    struct Case {
        std::optional<std::string> hfToken, hubToken, apiToken;
        std::optional<std::string> expected;
    };
    // HF_TOKEN wins, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN; an empty HF_TOKEN
    // is skipped. With no token set, no authorization header is sent at all.
    const Case cases[] = {
        {"first", "second", "third", "Bearer first"},
        {std::nullopt, "second", "third", "Bearer second"},
        {std::nullopt, std::nullopt, "third", "Bearer third"},
        {"", "second", std::nullopt, "Bearer second"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    hub.route("/file", {200, "ok", {}});
    for (const auto& [hfToken, hubToken, apiToken, expected] : cases) {
        environment.set("HF_TOKEN", hfToken);
        environment.set("HUGGING_FACE_HUB_TOKEN", hubToken);
        environment.set("HUGGINGFACEHUB_API_TOKEN", apiToken);
        (void)DownloadUtils::fetchWithAuth(hub.baseURL() + "/file");
        // Each fetch appends one request, so the last one is the fetch just made.
        const auto headers = hub.requests().back().headers;
        const auto authorization = headers.find("authorization");
        EXPECT_EQ(authorization == headers.end() ? std::nullopt : std::optional(authorization->second), expected);
    }
}

TEST_F(ModelDownloadTests, TheTokenStaysOnTheHubAcrossRedirects) {
    environment.set("HF_TOKEN", "secret");
    LoopbackHTTPServer elsewhere;
    elsewhere.route("/blob", {200, "from elsewhere", {}});
    // An absolute redirect to another server, next to a relative one that stays on the hub.
    hub.route("/away", ScriptedResponse::redirect(302, elsewhere.baseURL() + "/blob"));
    hub.route("/within", ScriptedResponse::redirect(307, "/file"));
    hub.route("/file", {200, "from the hub", {}});

    // The token must be dropped when a redirect leaves the hub, and kept when it stays, as the
    // header checks below show.
    EXPECT_EQ(DownloadUtils::fetchWithAuth(hub.baseURL() + "/away").first, "from elsewhere");
    EXPECT_EQ(DownloadUtils::fetchWithAuth(hub.baseURL() + "/within").first, "from the hub");
    EXPECT_EQ(DownloadUtils::fetchWithAuth(elsewhere.baseURL() + "/blob").first, "from elsewhere");

    for (const auto& request : elsewhere.requests()) EXPECT_FALSE(request.headers.contains("authorization"));
    ASSERT_EQ(hub.requests("/file").size(), 1U);
    // The only hub file request came through the same-host redirect and still carries the bearer
    // token.
    EXPECT_EQ(hub.requests("/file")[0].headers.at("authorization"), "Bearer secret");
}

TEST_F(ModelDownloadTests, AssetDownloaderFetchesOnceAndReportsBadAnswers) {
    hub.route("/asset.bin", {200, "asset bytes", {}});
    hub.route("/missing.bin", {404, "gone", {}});
    const auto session = std::make_shared<URLSession>();
    const AppLogger assetLogger("AssetTests");

    // Both transfer modes must behave alike: one request, reuse of the cached file, and a 404 that
    // writes nothing.
    for (const auto& mode : {AssetDownloader::TransferMode::file(), AssetDownloader::TransferMode::data()}) {
        const fs::path destination = cache / "assets" / "asset.bin";
        // Cleared each round so the file mode's download cannot satisfy the data mode's first
        // call.
        fs::remove_all(cache / "assets");
        const AssetDownloader::Descriptor descriptor{"the asset", hub.baseURL() + "/asset.bin", destination, true, mode};
        const auto requestsBefore = hub.requests().size();

        EXPECT_EQ(AssetDownloader::ensure(descriptor, session, assetLogger), destination);
        EXPECT_EQ(readFile(destination), "asset bytes");
        EXPECT_EQ(AssetDownloader::ensure(descriptor, session, assetLogger), destination);  // cached: no request
        // Exactly one request across both ensure calls; the second call is served from the file on
        // disk.
        EXPECT_EQ(hub.requests().size(), requestsBefore + 1);
        EXPECT_EQ(filesBelow(cache / "assets"), (std::set<std::string>{"asset.bin"}));

        auto missing = descriptor;
        missing.remoteURL = hub.baseURL() + "/missing.bin";
        missing.destinationURL = cache / "assets" / "missing.bin";
        try {
            AssetDownloader::ensure(missing, session, assetLogger);
            ADD_FAILURE() << "a 404 was cached";
        } catch (const AssetDownloader::Error& error) {
            EXPECT_EQ(error.statusCode(), 404);
            EXPECT_EQ(error.description(), "Unexpected response (status 404) while downloading the asset");
        }
        // The failed 404 fetch leaves no missing.bin and no temporary file beside the cached
        // asset.
        EXPECT_EQ(filesBelow(cache / "assets"), (std::set<std::string>{"asset.bin"}));
    }
    EXPECT_THAT(log->messages("AssetTests"),
                ::testing::Contains("Cached the asset at " + (cache / "assets" / "asset.bin").string()));
    EXPECT_THAT(log->messages("AssetTests"), ::testing::Contains("Downloading the asset\u2026"));
}

}  // namespace
}  // namespace Tervane
