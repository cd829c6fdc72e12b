#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace TervaneTool {

struct StreamOptions {
    /// A file, or "-" for standard input.
    std::string input = "-";
    /// How standard input is read: "s16le" (raw 16 kHz mono 16-bit PCM) or "auto" (any
    /// container FFmpeg recognises from the bytes).
    std::string inputFormat = "s16le";
    /// The recogniser's window settings: "default" (15 s windows) or "streaming" (11 s, lower latency).
    std::string preset = "default";
    std::optional<int> threads;
    std::optional<std::filesystem::path> models;
};

/// Adds "stream" to `app`: live transcription of a file or standard input.
CLI::App* addStreamCommand(CLI::App& app, StreamOptions& options);
/// Prints confirmed text as it becomes final (and, on a terminal, the volatile text after it,
/// redrawn in place), then the rest at the end. 0 on success, 1 after one "tervane: " line.
[[nodiscard]] int runStream(const StreamOptions& options);

}  // namespace TervaneTool
