/*
 * Keeps one status line on standard error and redraws it in place with a carriage return and
 * erase-to-end-of-line before each write. begin sets the label and shows "loading". update
 * computes the percent and a time-left estimate measured from the start of the current stage.
 * clear erases the line only if something was drawn, and the destructor calls it. One mutex guards
 * all mutable state, and enabled_ is fixed at construction, so every call returns at once when
 * standard error is not a terminal.
 */
#include "TerminalProgress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace TervaneTool {

TerminalProgress::TerminalProgress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() {
    clear();
}

void TerminalProgress::begin(const std::string& label) {
    if (!enabled_) {
        return;
    }
    const std::lock_guard lock(mutex_);
    label_ = label;
    stage_.clear();
    draw(label_ + ": loading");
}

void TerminalProgress::update(const std::string& stage, std::int64_t done, std::int64_t total) {
    if (!enabled_ || total <= 0) {
        return;
    }
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A new stage restarts the clock for the estimate and is always drawn. Within a stage, redraws
    // are limited to one per 100 ms, except the call that reaches done == total, so the final 100%
    // is never skipped.
    if (stage != stage_) {
        stage_ = stage;
        stageStart_ = now;
    } else if (done < total && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;  // a terminal need not be redrawn faster than the eye reads it
    }
    lastDraw_ = now;
    // The clamp keeps the percent within 0..100 even if done overshoots total or is negative. For
    // example, done 3 of total 4 gives " 75%".
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    const double elapsed = std::chrono::duration<double>(now - stageStart_).count();
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
    draw(label_ + ": " + stage + " " + percent + remaining(elapsed, fraction));
}

void TerminalProgress::clear() {
    if (!enabled_) {
        return;
    }
    const std::lock_guard lock(mutex_);
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

std::string TerminalProgress::remaining(double elapsedSeconds, double fraction) {
    // The negated comparison also rejects a NaN fraction. Under one second of elapsed time, or at
    // 0 or 100 percent, no estimate is shown.
    if (!(fraction > 0.0) || fraction >= 1.0 || elapsedSeconds < 1.0) {
        return "";
    }
    // The estimate assumes the remaining work goes at the pace so far. For example, 10 s elapsed
    // at 0.25 gives 10 × 0.75 / 0.25 = 30, shown as ", 30s left", and 3725 s prints as ", 1h02m
    // left".
    const auto seconds = static_cast<long long>(std::llround(elapsedSeconds * (1.0 - fraction) / fraction));
    char text[48];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, ", %lldh%02lldm left", seconds / 3600, seconds / 60 % 60);
    } else if (seconds >= 60) {
        std::snprintf(text, sizeof text, ", %lldm%02llds left", seconds / 60, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, ", %llds left", seconds);
    }
    return text;
}

// Callers must hold mutex_. Setting drawn_ tells clear that there is a line to erase.
void TerminalProgress::draw(const std::string& line) {
    std::fputs(("\r\033[K" + line).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace TervaneTool
