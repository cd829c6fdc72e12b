#pragma once

#include "TemporaryDirectory.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Tervane::Testing {

/// A tmpfs of a few kilobytes mounted on a fresh directory, for filling a disk on purpose.
/// Mounting needs root (or the capability); `mount` returns nothing when it is not allowed,
/// and the caller skips.
class SmallFileSystem {
public:
    [[nodiscard]] static std::optional<SmallFileSystem> mount(std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(SmallFileSystem&& other) noexcept;
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(SmallFileSystem&&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return directory_->path(); }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path() / name; }

    /// Writes filler files until the file system is full.
    void fill() const;

private:
    SmallFileSystem();
    std::unique_ptr<TemporaryDirectory> directory_;
    bool mounted_ = false;
};

}  // namespace Tervane::Testing
