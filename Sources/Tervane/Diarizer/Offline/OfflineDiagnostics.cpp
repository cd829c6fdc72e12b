/*
 * Creates the diarization signposter and writes prefixed profiling lines to standard error,
 * guarded by one process-wide switch.
 */
#include <Tervane/Diarizer/Offline/OfflineDiagnostics.hpp>

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

namespace Tervane::OfflineDiagnostics {

namespace {

// A relaxed atomic flag is enough here: it orders no other data, it only gates output.
std::atomic<bool> profilingLinesEnabled{true};

}  // namespace

Signposter makeSignposter() { return Signposter(std::string(signpostSubsystem), std::string(pointsOfInterest)); }

void setProfilingLinesEnabled(bool enabled) noexcept {
    profilingLinesEnabled.store(enabled, std::memory_order_relaxed);
}

void writeProfilingLine(std::string_view line) noexcept {
    if (!profilingLinesEnabled.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        std::string text = "[Profiling] ";
        text += line;
        text += '\n';
        std::string_view left = text;
        while (!left.empty()) {
            // A short write advances past the bytes already written, and EINTR retries. Any other
            // error drops the rest of the line.
            const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
    } catch (...) {
        // Out of memory for one line of diagnostics: drop it.
    }
}

}  // namespace Tervane::OfflineDiagnostics
