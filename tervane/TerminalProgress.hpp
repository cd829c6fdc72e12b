#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace TervaneTool {

/// One status line on standard error, redrawn in place: file, stage, percent and time left.
/// Draws only when standard error is a terminal; otherwise every call does nothing. Safe to
/// call from several threads.
class TerminalProgress {
public:
    TerminalProgress();
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

    void begin(const std::string& label);
    void update(const std::string& stage, std::int64_t done, std::int64_t total);
    /// Clears the line, so the next message starts on a clean one.
    void clear();

    /// ", 1m05s left" from the elapsed time and the fraction done; empty while too early to tell.
    [[nodiscard]] static std::string remaining(double elapsedSeconds, double fraction);

private:
    void draw(const std::string& line);

    bool enabled_ = false;
    std::mutex mutex_;
    std::string label_;
    std::string stage_;
    std::chrono::steady_clock::time_point stageStart_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
};

}  // namespace TervaneTool
