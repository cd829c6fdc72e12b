#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TervaneTool {

struct TranscribeOptions {
    std::vector<std::string> files;
    std::vector<std::string> formats{"txt"};
    std::optional<std::filesystem::path> outputDirectory;
    std::optional<std::int64_t> speakers;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    bool noDiarize = false;
    std::optional<int> threads;
    std::optional<std::filesystem::path> models;
};

/// Adds "transcribe" to `app`; its options land in `options`.
CLI::App* addTranscribeCommand(CLI::App& app, TranscribeOptions& options);

/// Transcribes every file with models loaded once. Returns 0 when all succeeded, 1 after one
/// "tervane: FILE: message" line per failure (the others are still done).
[[nodiscard]] int runTranscribe(const TranscribeOptions& options);

/// Shared by the commands that load models: the `--models` and `--threads` options.
void addModelOptions(CLI::App& command, std::optional<std::filesystem::path>& models, std::optional<int>& threads);
/// Applies `--threads` before the first model is loaded.
void applyThreads(const std::optional<int>& threads);

}  // namespace TervaneTool
