/*
 * Builds the offline diarizer's model set. `load` fetches the segmentation, embedding and PLDA-rho
 * bundles in one download-service call that runs them on every compute unit, and fetches the
 * filter-bank bundle in a second call on CPU only. It checks that each bundle came back, then
 * reads the PLDA prior psi from a JSON parameter file. The psi lookup tries three locations in
 * order and decodes Base64 of little-endian 32-bit floats into doubles. `clusteringThresholdHint`
 * reads an optional threshold from the embedding model's metadata and rejects any text that is not
 * a complete number in (0, sqrt(2)].
 */
#include <Tervane/Diarizer/Offline/OfflineDiarizerModels.hpp>

#include <Tervane/Diarizer/Offline/OfflineDiarizationError.hpp>
#include <Tervane/Platform/Error.hpp>
#include <Tervane/Shared/FileLocations.hpp>
#include <Tervane/Shared/AppLogger.hpp>
#include <Tervane/Shared/Base64.hpp>
#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Shared/ModelNames.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace Tervane {

namespace {

using Clock = std::chrono::steady_clock;
namespace Names = ModelNames::OfflineDiarizer;

// File name looked for under each psi candidate directory.
const std::string pldaParametersFile = "plda-parameters.json";

// Looks `file` up in the service's result. A missing entry and a null model both throw
// modelNotLoaded with the readable `name`, so callers can use the returned pointer without testing
// it.
const std::shared_ptr<MLModel>& requireModel(const std::map<std::string, std::shared_ptr<MLModel>>& models,
                                             const std::string& file, const std::string& name) {
    const auto found = models.find(file);
    if (found == models.end() || !found->second) {
        throw OfflineDiarizationError::modelNotLoaded(name);
    }
    return found->second;
}

}  // namespace

// Takes every argument by move and performs no null or size checks.
OfflineDiarizerModels::OfflineDiarizerModels(std::shared_ptr<MLModel> segmentationModel,
                                             std::shared_ptr<MLModel> fbankModel,
                                             std::shared_ptr<MLModel> embeddingModel,
                                             std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> pldaPsi,
                                             double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)),
      fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaRhoModel_(std::move(pldaRhoModel)),
      pldaPsi_(std::move(pldaPsi)),
      compilationDuration_(compilationDuration) {}

std::optional<double> OfflineDiarizerModels::clusteringThresholdHint() const {
    // No embedding model means no hint rather than an error.
    if (!embeddingModel_) {
        return std::nullopt;
    }
    const auto& metadata = embeddingModel_->modelDescription().metadata;
    const auto entry = metadata.find("clusteringThreshold");
    if (entry == metadata.end()) {
        return std::nullopt;
    }
    const std::string& text = entry->second;
    double value = 0;
    // from_chars skips no whitespace and ignores locale. The test below also requires every
    // character to be consumed, so "0.7x" or " 0.7" throw instead of giving 0.7.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The negated range test also rejects NaN, because every comparison with NaN is false. For
    // example, 1.2 passes, while 1.5 fails because sqrt(2) is about 1.414.
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0.0 && value <= std::sqrt(2.0))) {
        throw OfflineDiarizationError::processingFailed("The embedding model's clusteringThreshold \"" + text +
                                                        "\" is not a number in (0, sqrt(2)]");
    }
    return value;
}

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return applicationSupportDirectory() / "Tervane" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  const std::optional<MLModelConfiguration>& /*configuration*/) {
    const AppLogger logger("OfflineDiarizerModels");
    // An explicit directory wins over the default, and the same root serves both the downloads and
    // the psi lookup.
    const std::filesystem::path root = directory ? *directory : defaultModelsDirectory();
    logger.info("Loading offline diarization models from " + root.string());
    const Clock::time_point start = Clock::now();

    const auto neuralModels =
        DownloadUtils::loadModels(Repo::diarizer, {Names::segmentationFile, Names::embeddingFile, Names::pldaRhoFile},
                                  root, MLComputeUnits::all, std::string("offline"));
    // Each of the three bundles is checked separately, so the error names the first one that is
    // missing.
    std::shared_ptr<MLModel> segmentation = requireModel(neuralModels, Names::segmentationFile, Names::segmentation);
    std::shared_ptr<MLModel> embedding = requireModel(neuralModels, Names::embeddingFile, Names::embedding);
    std::shared_ptr<MLModel> pldaRho = requireModel(neuralModels, Names::pldaRhoFile, Names::pldaRho);

    // The filter bank is cheap and exact arithmetic matters more than speed there.
    const auto fbankModels =
        DownloadUtils::loadModels(Repo::diarizer, {Names::fbankFile}, root, MLComputeUnits::cpuOnly, std::string("offline"));
    std::shared_ptr<MLModel> fbank = requireModel(fbankModels, Names::fbankFile, Names::fbank);

    // psi is read after all bundles, so a missing parameter file fails the load only after the
    // downloads; the measured seconds cover both.
    std::vector<double> psi = loadPLDAPsi(root);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    logger.info("Offline diarization models ready (compile: " + NumberText::fixed(seconds, 3) +
                "s, segmentation=" + computeUnitsName(MLComputeUnits::all) +
                ", fbank=" + computeUnitsName(MLComputeUnits::cpuOnly) +
                ", embedding=" + computeUnitsName(MLComputeUnits::all) +
                ", pldaRho=" + computeUnitsName(MLComputeUnits::all) + ")");
    return {std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho), std::move(psi),
            seconds};
}

// Only existence is tested. An error from exists() is ignored and counts as absent, the first
// existing candidate is parsed, and if none exists processingFailed names the directory.
std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& directory) {
    const std::filesystem::path candidates[] = {
        directory / pldaParametersFile,
        directory / "speaker-diarization-coreml" / pldaParametersFile,
        directory / "speaker-diarization-offline" / pldaParametersFile,
    };
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code ignored;
        if (std::filesystem::exists(candidate, ignored)) {
            return readPLDAPsi(candidate);
        }
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

std::vector<double> OfflineDiarizerModels::readPLDAPsi(const std::filesystem::path& file) {
    return decodePLDAPsi(nlohmann::json::parse(readWholeFile(file)));
}

// Each level of tensors.psi.data_base64 is type-checked first, so a wrong structure raises the
// single decode error instead of a JSON type exception.
std::vector<double> OfflineDiarizerModels::decodePLDAPsi(const nlohmann::json& document) {
    const auto undecodable = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!document.is_object()) {
        throw undecodable();
    }
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) {
        throw undecodable();
    }
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) {
        throw undecodable();
    }
    const auto text = psi->find("data_base64");
    if (text == psi->end() || !text->is_string()) {
        throw undecodable();
    }
    const std::optional<std::vector<std::uint8_t>> bytes =
        Base64::decodeIgnoringUnknownCharacters(text->get_ref<const std::string&>());
    // A decoder result with no bytes throws the same decode error as a wrong structure.
    if (!bytes) {
        throw undecodable();
    }
    if (bytes->size() < sizeof(float)) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    }

    // Integer division drops 1 to 3 trailing bytes, so 10 bytes give 2 values.
    std::vector<double> values(bytes->size() / sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < sizeof(float); ++b) {
            // Bytes are assembled least significant first, so the value is the same on any host
            // byte order; bit_cast then reinterprets the 32 bits as a float.
            bits |= static_cast<std::uint32_t>((*bytes)[i * sizeof(float) + b]) << (8 * b);
        }
        // Widening float to double is exact, so no precision is lost here.
        values[i] = static_cast<double>(std::bit_cast<float>(bits));
    }
    return values;
}

}  // namespace Tervane
