/*
 * Builds the pair of speaker-diarization models, a segmentation model and an embedding model,
 * along with how many seconds loading them took. The directory-based entry points each settle on a
 * folder and a configuration, using defaults when either is absent. They then fetch both files
 * through the shared download utilities and insist that each one came back. The path-based load
 * instead reads two model files already on disk. Either way, the elapsed steady-clock time is
 * stored as the compilation duration.
 */
#include <Tervane/Diarizer/Online/DiarizerModels.hpp>

#include <Tervane/Diarizer/Online/DiarizerError.hpp>
#include <Tervane/Shared/AppLogger.hpp>
#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Shared/ElapsedTime.hpp>
#include <Tervane/Shared/FileLocations.hpp>
#include <Tervane/Shared/ModelNames.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace Tervane {

namespace {

using Clock = std::chrono::steady_clock;
namespace Names = ModelNames::Diarizer;

// Looks up one file in the loader's result and treats an absent key and a null model alike as a
// failed download, so the returned pointer is never null.
std::shared_ptr<MLModel> requireModel(const std::map<std::string, std::shared_ptr<MLModel>>& models,
                                      const std::string& file) {
    const auto found = models.find(file);
    if (found == models.end() || !found->second) {
        throw DiarizerError::modelDownloadFailed();
    }
    return found->second;
}

}  // namespace

DiarizerModels::DiarizerModels(std::shared_ptr<MLModel> segmentationModel, std::shared_ptr<MLModel> embeddingModel,
                               double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)),
      embeddingModel_(std::move(embeddingModel)),
      compilationDuration_(compilationDuration) {}

const std::set<std::string>& DiarizerModels::requiredModelNames() { return Names::requiredModels(); }

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    // Models live in a per-repository folder beneath Tervane/Models in the application support
    // directory.
    return applicationSupportDirectory() / "Tervane" / "Models" / Repo(Repo::diarizer).folderName();
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // When the CI environment variable is set at all, whatever its value, the models run on CPU
    // and Neural Engine only instead of on every compute unit.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<MLModelConfiguration>& configuration) {
    const std::filesystem::path repositoryFolder = directory ? *directory : defaultModelsDirectory();
    const MLModelConfiguration settings = configuration ? *configuration : defaultConfiguration();
    // Timing starts before the download, so the stored duration covers fetching as well as loading
    // both models.
    const Clock::time_point start = Clock::now();
    // The loader receives only the compute-unit choice from the configuration.
    const auto models = DownloadUtils::loadModels(Repo::diarizer, {Names::segmentationFile, Names::embeddingFile},
                                                  containingFolder(repositoryFolder), settings.computeUnits);
    std::shared_ptr<MLModel> segmentation = requireModel(models, Names::segmentationFile);
    std::shared_ptr<MLModel> embedding = requireModel(models, Names::embeddingFile);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<MLModelConfiguration>& configuration) {
    // This overload and downloadIfNeeded both just forward to download, so all three behave the
    // same.
    return download(directory, configuration);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& directory,
                                                const std::optional<MLModelConfiguration>& configuration) {
    return download(directory, configuration);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const MLModelConfiguration settings = configuration ? *configuration : defaultConfiguration();
    const Clock::time_point start = Clock::now();
    // Both models get the full configuration, and the stored duration covers just these two loads.
    std::shared_ptr<MLModel> segmentation = MLModel::load(localSegmentationModel, settings);
    std::shared_ptr<MLModel> embedding = MLModel::load(localEmbeddingModel, settings);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace Tervane
