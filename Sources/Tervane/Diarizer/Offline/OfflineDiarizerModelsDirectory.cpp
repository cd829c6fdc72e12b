/*
 * Builds the model set from one local directory without the download service. Each bundle loads
 * from directory/bundle with its own compute units: the filter bank runs on CPU only and the rest
 * on all units, with low-precision GPU accumulation allowed. psi comes only from
 * directory/plda-parameters.json. Bundles load in the order segmentation, fbank, embedding, PLDA
 * rho, and the first failure propagates.
 */
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>

#include <Tervane/Shared/ElapsedTime.hpp>
#include <Tervane/Shared/ModelNames.hpp>

#include <chrono>

namespace Tervane {

OfflineDiarizerModels OfflineDiarizerModels::loadDirectory(const std::filesystem::path& directory) {
    const auto start = std::chrono::steady_clock::now();
    const auto load = [&directory](const std::string& bundle, MLComputeUnits computeUnits) {
        MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        return MLModel::load(directory / bundle, configuration);
    };
    namespace Names = ModelNames::OfflineDiarizer;
    std::shared_ptr<MLModel> segmentation = load(Names::segmentationFile, MLComputeUnits::all);
    std::shared_ptr<MLModel> fbank = load(Names::fbankFile, MLComputeUnits::cpuOnly);
    std::shared_ptr<MLModel> embedding = load(Names::embeddingFile, MLComputeUnits::all);
    std::shared_ptr<MLModel> pldaRho = load(Names::pldaRhoFile, MLComputeUnits::all);
    std::vector<double> psi = readPLDAPsi(directory / "plda-parameters.json");
    // The recorded duration covers all four bundle loads and the psi read.
    const double seconds = secondsSince(start);
    return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho),
                                 std::move(psi), seconds);
}

}  // namespace Tervane
