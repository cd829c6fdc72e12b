#pragma once

// What the tervane command's tests share: fixture models written once per program and the
// conversation they recognise.

#include "Support/AsrFixtures.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/DiarizerFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Tervane::Testing {

inline std::string readWholeTextFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// A models folder with asr/ and diarizer/, written once per program.
inline const std::filesystem::path& toolModelsRoot() {
    static const TemporaryDirectory directory("tervane-tool-models");
    static const bool written = [] {
        writeAsrFixtureModels(directory / "asr");
        writeDiarizerFixtureModels(directory / "diarizer");
        return true;
    }();
    (void)written;
    return directory.path();
}

/// Speakers 0 and 1 taking turns of 4 s with 1 s of silence between: bursts at 0, 5, 10, 15 s.
inline std::filesystem::path writeConversation(const TemporaryDirectory& directory,
                                               const std::string& stem = "meeting") {
    const std::vector<float> samples = scriptedRecording({{0, 0, 4}, {1, 5, 9}, {0, 10, 14}, {1, 15, 19}}, 20.0);
    return writeAudioFile(directory.path(), stem, AudioFileKind::wavFloat32, {samples}, 16000);
}

}  // namespace Tervane::Testing
