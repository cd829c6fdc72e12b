// Built against an installed tree (by CMake and by pkg-config): uses the library's C and C++
// interfaces and the shipped VAD, found from where the installed library lives.
#include <Tervane/ASR/AsrManager.hpp>
#include <Tervane/Diarizer/Offline/Linkage/CentroidLinkage.h>
#include <Tervane/Shared/DefaultModels.hpp>
#include <Tervane/VAD/VadManager.hpp>

#include <cmath>
#include <iostream>
#include <numbers>
#include <vector>

int main() {
    const Tervane::AsrManager asr;
    if (asr.isAvailable()) {
        std::cerr << "a recogniser without models claims to be ready\n";
        return 1;
    }

    // Two tight pairs far apart: the last merge joins the pairs at their centroids' distance.
    const std::vector<double> points{0.0, 0.0, 0.0, 1.0, 10.0, 0.0, 10.0, 1.0};
    std::vector<double> merges(4 * 3);
    if (fastcluster_compute_centroid_linkage(points.data(), 4, 2, merges.data(), merges.size()) != 0 ||
        std::abs(merges[2 * 4 + 2] - 10.0) > 1e-9 || merges[2 * 4 + 3] != 4.0) {
        std::cerr << "centroid linkage gave a wrong last merge\n";
        return 1;
    }

    const auto models = Tervane::DefaultModels::directory();
    std::cout << "models: " << (models ? models->string() : "none") << '\n';

    // One second of silence, then one of a loud 220 Hz tone with harmonics: runs the shipped
    // model through the runtime plug-in; the count is printed, not judged (a tone is not speech).
    std::vector<float> samples(32000, 0.0F);
    for (std::size_t index = 16000; index < samples.size(); ++index) {
        const double time = static_cast<double>(index) / 16000.0;
        samples[index] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * time) +
                                            0.2 * std::sin(2 * std::numbers::pi * 440 * time));
    }
    Tervane::VadManager vad;
    const auto segments = vad.segmentSpeech(samples);
    std::cout << "vad: " << segments.size() << " segments\n";
    return 0;
}
