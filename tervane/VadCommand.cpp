/*
 * Implements "vad": each file is resampled through AudioConverter and passed to a single
 * VadManager built once. That manager uses the default configuration, with the threshold replaced
 * when given. Speech segments are printed either as clock-style lines or as one JSON document per
 * file, and the reported duration assumes 16000 samples per second. A file that throws is reported
 * on standard error and sets status 1, while the remaining files are still processed.
 */
#include "VadCommand.hpp"

#include <Tervane/Transcript/TranscriptWriters.hpp>
#include <Tervane/VAD/VadManager.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>

namespace TervaneTool {

using namespace Tervane;

CLI::App* addVadCommand(CLI::App& app, VadOptions& options) {
    CLI::App* command = app.add_subcommand("vad", "Find the stretches of speech in recordings");
    command->add_option("AUDIO", options.files, "Audio files")->required();
    command->add_option("-f,--format", options.format, "txt (one line per segment) or json")
        ->check(CLI::IsMember({"txt", "json"}));
    command->add_option("--threshold", options.threshold, "Speech probability threshold (default 0.85)")
        ->check(CLI::Range(0.0F, 1.0F));
    return command;
}

int runVad(const VadOptions& options) {
    VadConfig config = VadConfig::defaultConfig();
    if (options.threshold) {
        config.defaultThreshold = *options.threshold;
    }
    VadManager manager(config);
    int status = 0;
    for (const std::string& file : options.files) {
        try {
            const std::vector<float> samples = AudioConverter().resampleAudioFile(std::filesystem::path(file));
            const std::vector<VadSegment> segments = manager.segmentSpeech(samples);
            if (options.format == "json") {
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                for (const VadSegment& segment : segments) {
                    // Times are rounded to milliseconds, so 1.23456 s becomes 1.235.
                    list.push_back({{"start", std::round(segment.startTime * 1000) / 1000},
                                    {"end", std::round(segment.endTime * 1000) / 1000}});
                }
                const nlohmann::ordered_json document{
                    {"file", file}, {"duration", static_cast<double>(samples.size()) / 16000.0}, {"segments", list}};
                std::cout << document.dump(2) << '\n';
            } else {
                // The "# FILE" header appears only with several inputs, so a single file's listing
                // has no header.
                if (options.files.size() > 1) {
                    std::cout << "# " << file << '\n';
                }
                for (const VadSegment& segment : segments) {
                    std::cout << '[' << TranscriptWriters::clockTenths(segment.startTime) << " -> "
                              << TranscriptWriters::clockTenths(segment.endTime) << "] speech\n";
                }
            }
            // Each file's output is flushed before the next file is decoded.
            std::cout << std::flush;
        } catch (const std::exception& failure) {
            std::cerr << "tervane: " << file << ": " << failure.what() << '\n';
            status = 1;
        }
    }
    return status;
}

}  // namespace TervaneTool
