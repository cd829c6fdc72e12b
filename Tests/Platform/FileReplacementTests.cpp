/*
 * Tests the helpers that replace a file's whole contents and that clean up temporaries. Each test
 * works in a temporary directory or a small tmpfs and calls replaceFileContents,
 * createLockedTemporary or removeAbandonedTemporaries. It then checks the resulting contents, mode
 * bits, links and leftover directory entries. The full-disk test needs root to mount its tmpfs and
 * skips otherwise.
 */
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Platform/FileReplacement.hpp>

#include "Support/SmallFileSystem.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace Tervane {
namespace {

namespace fs = std::filesystem;
using Testing::SmallFileSystem;
using Testing::TemporaryDirectory;

// The whole file as bytes; a missing file gives an empty string.
std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Number of directory entries, hidden temporaries included.
std::size_t entries(const fs::path& directory) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(FileReplacement, ReplacesWholeFilesKeepingModeAndFollowingLinks) {
    const TemporaryDirectory folder;
    replaceFileContents(folder / "new.json", "{}");
    EXPECT_EQ(contents(folder / "new.json"), "{}");

    // Writing a long text and then "x" shows the old file is replaced as a whole, not overwritten
    // in place with a leftover tail.
    replaceFileContents(folder / "new.json", "longer than before");
    ::chmod((folder / "new.json").c_str(), 0640);
    replaceFileContents(folder / "new.json", "x");
    EXPECT_EQ(contents(folder / "new.json"), "x");
    struct stat status {};
    ASSERT_EQ(::stat((folder / "new.json").c_str(), &status), 0);
    // Only the permission and special bits are compared.
    EXPECT_EQ(status.st_mode & 07777, 0640U);

    fs::create_symlink("new.json", folder / "link.json");
    // Writing through a link changes its target and leaves the link a link.
    replaceFileContents(folder / "link.json", "through the link");
    EXPECT_TRUE(fs::is_symlink(folder / "link.json"));
    EXPECT_EQ(contents(folder / "new.json"), "through the link");

    // A device is not a regular file, so it is written in place instead of being replaced.
    replaceFileContents("/dev/null", "not a regular file: written in place");
    // Only new.json and link.json remain.
    EXPECT_EQ(entries(folder.path()), 2U);  // no temporary left behind
    EXPECT_THROW(replaceFileContents(folder / "missing" / "a.json", "{}"), FileError);
}

TEST(FileReplacement, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
    // 64 KiB, so the 256 KiB write below cannot fit.
    auto disk = SmallFileSystem::mount(64 * 1024);
    if (!disk) GTEST_SKIP() << "mounting a tmpfs needs root";
    replaceFileContents(*disk / "result.json", "the old document");
    disk->fill();
    try {
        replaceFileContents(*disk / "result.json", std::string(256 * 1024, 'y'));
        FAIL() << "a write larger than the disk succeeded";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOSPC);
        EXPECT_NE(std::string(error.what()).find("result.json"), std::string::npos) << error.what();
    }
    EXPECT_EQ(contents(*disk / "result.json"), "the old document");
    for (const auto& entry : fs::directory_iterator(disk->path())) {
        // rfind from position 0 tests whether the name starts with the prefix.
        EXPECT_NE(entry.path().filename().string().rfind(temporaryFilePrefix, 0), 0U) << entry.path();
    }
}

TEST(FileReplacement, OnlyTemporariesNoWriterHoldsAreCleanedUp) {
    const TemporaryDirectory folder;
    fs::path live;
    // The returned descriptor keeps live locked for as long as it stays open.
    const int descriptor = createLockedTemporary(folder.path(), ".tervane-download-", live);
    std::ofstream(folder / ".tervane-download-abandon") << "left by a killed process";
    std::ofstream(folder / "model.bin") << "not ours";
    // The locked temporary survives, the unlocked one is removed, and the unrelated file is kept.
    removeAbandonedTemporaries(folder.path(), temporaryFilePrefix);
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(folder / ".tervane-download-abandon"));
    EXPECT_TRUE(fs::exists(folder / "model.bin"));
    ::close(descriptor);
    removeAbandonedTemporaries(folder.path(), temporaryFilePrefix);
    EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace Tervane
