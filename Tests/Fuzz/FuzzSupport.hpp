#pragma once

// What every fuzz target shares: a scratch folder of its own process, files written there,
// and one way to say "this input broke a promise" that libFuzzer records as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Tervane::Fuzzing {

/// Ends the run with a report: an input that violates a property is a finding like a crash.
[[noreturn]] inline void violated(std::string_view property) {
    std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(property.size()), property.data());
    std::abort();
}

inline void require(bool holds, std::string_view property) {
    if (!holds) {
        violated(property);
    }
}

/// A folder under the temporary directory (Scripts/fuzz.sh points TMPDIR into build-fuzz/),
/// one per process so that parallel jobs do not share files, removed at a normal exit.
inline const std::filesystem::path& scratchDirectory() {
    static const std::filesystem::path directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tervane-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz: cannot make a scratch folder");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDirectory(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return directory;
}

/// Replaces `path` with exactly `bytes`. A failure here is the machine's, not the library's.
inline void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = descriptor >= 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (!written) {
        std::perror(("fuzz: cannot write " + path.string()).c_str());
        std::abort();
    }
}

/// An anonymous in-memory file that programs open by its /proc path, rewritten per input: no
/// disk traffic, and nothing left behind when the process dies.
class MemoryFile {
public:
    MemoryFile() : descriptor_(::memfd_create("tervane-fuzz-input", MFD_CLOEXEC)) {
        if (descriptor_ < 0) {
            std::perror("fuzz: memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    ~MemoryFile() { ::close(descriptor_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    void replace(std::span<const std::uint8_t> bytes) const {
        bool written = ::ftruncate(descriptor_, 0) == 0;
        for (std::size_t done = 0; written && done < bytes.size();) {
            const ssize_t count = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done,
                                           static_cast<off_t>(done));
            written = count > 0;
            done += written ? static_cast<std::size_t>(count) : 0;
        }
        if (!written) {
            std::perror("fuzz: cannot fill the in-memory file");
            std::abort();
        }
    }

private:
    int descriptor_;
    std::filesystem::path path_;
};

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace Tervane::Fuzzing
