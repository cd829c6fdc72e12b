/*
 * Finds, downloads and loads the four speech models (preprocessor, encoder, decoder, joint) and
 * the JSON vocabulary for a model version, and builds the AsrModelsError values the loaders throw.
 * AsrModels::load is the core path, and loadFromCache, loadWithAutoRecovery,
 * loadWithANEOptimization and downloadAndLoad all end in it. It fetches models through
 * DownloadUtils::loadModelsOnce wrapped in loadPass, which purges the repository folder and tries
 * once more on failure. repo maps each version to a repository, whose folder name locates files
 * under a chosen directory or in the default cache. loadAsrModels instead opens files directly
 * from one folder and reads the version from the joint model's metadata.
 */
#include <Tervane/ASR/AsrModels.hpp>

#include <Tervane/Shared/AppLogger.hpp>
#include <Tervane/Shared/DownloadUtils.hpp>
#include <Tervane/Shared/FileLocations.hpp>
#include <Tervane/Shared/TextCase.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace Tervane {

namespace {

// Created once on first use, so every function here logs through one shared logger.
const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

/// An optional sign and one or more decimal digits that fit 64 bits; anything else is none.
std::optional<std::int64_t> tokenId(std::string_view name) {
    bool negative = false;
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
        negative = name.front() == '-';
        name.remove_prefix(1);
    }
    // Examples: "+42" gives 42 and "-7" gives -7, while "12a" or a bare "-" give none, so
    // vocabularyFromJSON skips such keys.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with the sign so that the most negative id still fits.
    std::string text = negative ? "-" : "";
    text += name;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports result_out_of_range for a value beyond 64 bits, such as twenty nines,
    // which then also gives none.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The version's repository folder inside containingFolder of the given directory; vocabulary
// lookup, modelsExist and isModelValid all search there.
std::filesystem::path repositoryFolder(const std::filesystem::path& directory, AsrModelVersion version) {
    return containingFolder(directory) / repo(version).folderName();
}

// Every configuration made here allows low-precision GPU accumulation; only the compute units
// vary.
MLModelConfiguration withComputeUnits(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

using LoadedModels = std::map<std::string, std::shared_ptr<MLModel>>;

/// One pass of the library loader, retried once after purging the repository folder.
LoadedModels loadPass(const std::function<LoadedModels()>& pass, const std::filesystem::path& repositoryPath) {
    // Any std::exception from the first attempt is logged, and the repository folder is removed
    // with its errors ignored. The pass then runs once more, and a second failure propagates to
    // the caller.
    try {
        return pass();
    } catch (const std::exception& failure) {
        logger().warning(std::string("First load failed: ") + failure.what());
        logger().info("Deleting cache and re-downloading…");
        std::error_code ignored;
        std::filesystem::remove_all(repositoryPath, ignored);
        return pass();
    }
}

}  // namespace

// v2 maps to its own repository; every other version, v3 included, maps to the default one.
Repo repo(AsrModelVersion version) noexcept {
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

// The base Error carries the full description, while message_ keeps only the detail or name the
// factory was given.
AsrModelsError::AsrModelsError(Kind kind, std::string message, std::string description)
    : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, const std::filesystem::path& location) {
    std::string description = "ASR model '" + name + "' not found at: " + location.string();
    return {Kind::modelNotFound, std::move(name), std::move(description)};
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    std::string description = "Failed to download ASR models: " + message;
    return {Kind::downloadFailed, std::move(message), std::move(description)};
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    std::string description = "Failed to load ASR models: " + message;
    return {Kind::loadingFailed, std::move(message), std::move(description)};
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    std::string description =
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return {Kind::modelCompilationFailed, std::move(message), std::move(description)};
}

MLModelConfiguration AsrModels::defaultConfiguration() {
    return withComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
}

// The model type is not consulted. Compute units are cpuOnly whenever the CI environment variable
// is set, whatever its value, and cpuAndNeuralEngine otherwise.
MLModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

AsrVocabulary AsrModels::vocabularyFromJSON(std::string_view text) {
    // Invalid JSON makes parse throw, which loadVocabulary turns into loadingFailed. A document
    // that is not an object yields an empty vocabulary.
    const nlohmann::json document = nlohmann::json::parse(text);
    AsrVocabulary vocabulary;
    if (!document.is_object()) {
        return vocabulary;
    }
    // Keys that are not integer ids are skipped. If two keys give the same id, such as "7" and
    // "+7", whichever is visited later wins.
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) {
            return {};  // a file that is not strings throughout is no vocabulary at all
        }
        if (const std::optional<std::int64_t> id = tokenId(name)) {
            vocabulary[*id] = value.get<std::string>();
        }
    }
    return vocabulary;
}

AsrModels AsrModels::load(const std::filesystem::path& directory,
                          const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version) {
    logger().info("Loading ASR models from: " + directory.string());
    // Only config's compute units reach the loader, and the preprocessor ignores them, always
    // running cpuOnly.
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::filesystem::path cacheRoot = containingFolder(directory);
    const std::filesystem::path repositoryPath = cacheRoot / repo(version).folderName();

    const auto pass = [&](std::vector<std::string> names, MLComputeUnits units) {
        return loadPass([&] { return DownloadUtils::loadModelsOnce(repo(version), names, cacheRoot, units); },
                        repositoryPath);
    };
    // keep returns a null model when the pass did not return the file. The failure is left to the
    // checks below, which run only after all three passes.
    const auto keep = [](const LoadedModels& loaded, const std::string& fileName, MLComputeUnits units) {
        const auto found = loaded.find(fileName);
        if (found == loaded.end()) {
            return std::shared_ptr<MLModel>();
        }
        logger().info("Loaded " + fileName + " with compute units: " + computeUnitsName(units));
        return found->second;
    };

    AsrModels models;
    models.configuration = config;
    models.version = version;
    const ModelSpec preprocessorSpec{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly};
    const ModelSpec encoderSpec{ModelNames::ASR::encoderFile, config.computeUnits};
    models.preprocessor = keep(pass({preprocessorSpec.fileName}, preprocessorSpec.computeUnits),
                               preprocessorSpec.fileName, preprocessorSpec.computeUnits);
    models.encoder =
        keep(pass({encoderSpec.fileName}, encoderSpec.computeUnits), encoderSpec.fileName, encoderSpec.computeUnits);
    // Decoder and joint are fetched together in one pass with the same compute units, and a
    // failure there is retried with a purge like the others.
    const LoadedModels decoders = pass({ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, config.computeUnits);
    if (!models.preprocessor || !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
    }
    const auto decoder = decoders.find(ModelNames::ASR::decoderFile);
    const auto joint = decoders.find(ModelNames::ASR::jointFile);
    if (decoder == decoders.end() || joint == decoders.end() || !decoder->second || !joint->second) {
        throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
    }
    models.decoder = decoder->second;
    models.joint = joint->second;
    // The vocabulary is read last, from the repository folder. A missing file throws modelNotFound
    // only after all models have loaded.
    models.vocabulary = loadVocabulary(directory, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version) {
    return load(defaultCacheDirectory(version), configuration, version);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration) {
    // Always loads version v3, whatever the directory.
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3);
}

// The bool argument is ignored and the default configuration is used.
AsrModels AsrModels::loadWithANEOptimization(const std::optional<std::filesystem::path>& directory, bool) {
    const std::filesystem::path target = directory.value_or(defaultCacheDirectory(AsrModelVersion::v3));
    logger().info("Loading ASR models with ANE optimization from: " + target.string());
    return load(target, std::nullopt, AsrModelVersion::v3);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version) {
    // Downloads only when the models are not already present, then loads from the directory
    // download returns.
    return load(download(directory, false, version), configuration, version);
}

std::filesystem::path AsrModels::download(const std::optional<std::filesystem::path>& directory, bool force,
                                          AsrModelVersion version) {
    const std::filesystem::path target = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    // force removes the whole target first, skipping the presence check, so everything is fetched
    // again.
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
    } else if (modelsExist(target, version)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    const std::filesystem::path cacheRoot = containingFolder(target);
    const std::filesystem::path repositoryPath = cacheRoot / repo(version).folderName();
    const ModelSpec specs[] = {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
                               {ModelNames::ASR::encoderFile, MLComputeUnits::cpuAndNeuralEngine},
                               {ModelNames::ASR::decoderFile, MLComputeUnits::cpuAndNeuralEngine},
                               {ModelNames::ASR::jointFile, MLComputeUnits::cpuAndNeuralEngine}};
    // Each file gets its own pass with its own purge-and-retry, and the loaded models are
    // discarded.
    for (const ModelSpec& spec : specs) {
        (void)loadPass(
            [&] { return DownloadUtils::loadModelsOnce(repo(version), {spec.fileName}, cacheRoot, spec.computeUnits); },
            repositoryPath);
    }
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrVocabulary AsrModels::loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version) {
    const std::filesystem::path path = repositoryFolder(directory, version) / ModelNames::ASR::vocabularyFile;
    std::error_code error;
    // An error while checking counts as absent. This throw sits outside the try below, so it stays
    // modelNotFound rather than becoming loadingFailed.
    if (!std::filesystem::exists(path, error)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabularyFile, path);
    }
    try {
        AsrVocabulary vocabulary = vocabularyFromJSON(readWholeFile(path));
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
        return vocabulary;
    } catch (const std::exception& failure) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + failure.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

bool AsrModels::modelsExist(const std::filesystem::path& directory, AsrModelVersion version) {
    const std::filesystem::path folder = repositoryFolder(directory, version);
    std::error_code error;
    // Every required model and the vocabulary file must exist, and a filesystem error on any check
    // counts as missing.
    for (const std::string& name : requiredModelNames()) {
        if (!std::filesystem::exists(folder / name, error)) {
            return false;
        }
    }
    return std::filesystem::exists(folder / ModelNames::ASR::vocabularyFile, error);
}

bool AsrModels::modelsExist(const std::filesystem::path& directory) {
    // Infers the version from the path, defaulting to v3 when neither repository name appears.
    return modelsExist(directory, inferredVersion(directory).value_or(AsrModelVersion::v3));
}

std::optional<AsrModelVersion> AsrModels::inferredVersion(const std::filesystem::path& directory) {
    const std::string path = asciiLowercased(directory.string());
    // The v2 name is checked first, so a path containing both names counts as v2. The path is
    // lowercased before the search; the folder names it is searched for are used as they are.
    if (path.find(Repo(Repo::parakeetV2).folderName()) != std::string::npos) {
        return AsrModelVersion::v2;
    }
    if (path.find(Repo(Repo::parakeet).folderName()) != std::string::npos) {
        return AsrModelVersion::v3;
    }
    return std::nullopt;
}

bool AsrModels::isModelValid(AsrModelVersion version) {
    const std::filesystem::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const std::filesystem::path folder = repositoryFolder(directory, version);
    const std::pair<const char*, const std::string*> models[] = {{"Preprocessor", &ModelNames::ASR::preprocessorFile},
                                                                 {"Encoder", &ModelNames::ASR::encoderFile},
                                                                 {"Decoder", &ModelNames::ASR::decoderFile},
                                                                 {"Joint", &ModelNames::ASR::jointFile}};
    // Each model is actually opened, cpuOnly, in a fixed order. The first one that throws is
    // logged, and the check returns false without trying the rest.
    for (const auto& [name, file] : models) {
        try {
            (void)MLModel::load(folder / *file, withComputeUnits(MLComputeUnits::cpuOnly));
        } catch (const std::exception& failure) {
            logger().error(std::string("Model validation failed: ") + name + " - " + failure.what());
            return false;
        }
    }
    return true;
}

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    // The default cache lives under the application support folder, in Tervane/Models/<repository
    // folder>.
    return applicationSupportDirectory() / "Tervane" / "Models" / repo(version).folderName();
}

AsrModels loadAsrModels(const std::filesystem::path& directory) {
    // Loads straight from directory, with no download, retry or presence check. The vocabulary is
    // read first, so a failure to read or parse it throws before any model opens. The version
    // starts as v3.
    const MLModelConfiguration configuration = AsrModels::defaultConfiguration();
    AsrModels models;
    models.configuration = configuration;
    models.version = AsrModelVersion::v3;
    models.vocabulary = AsrModels::vocabularyFromJSON(readWholeFile(directory / ModelNames::ASR::vocabularyFile));
    models.encoder = MLModel::load(directory / ModelNames::ASR::encoderFile, withComputeUnits(configuration.computeUnits));
    models.preprocessor = MLModel::load(directory / ModelNames::ASR::preprocessorFile,
                                        withComputeUnits(MLComputeUnits::cpuOnly));
    models.decoder = MLModel::load(directory / ModelNames::ASR::decoderFile, withComputeUnits(configuration.computeUnits));
    models.joint = MLModel::load(directory / ModelNames::ASR::jointFile, withComputeUnits(configuration.computeUnits));
    // The folder's name says nothing of the version here; a converted joint network's manifest
    // does. Decoding an older set (blank 1024) with blank 8192 would make every blank a token.
    const auto& metadata = models.joint->modelDescription().metadata;
    // Only a modelVersion of exactly "v2" in the metadata switches the version; anything else
    // keeps v3.
    if (const auto version = metadata.find("modelVersion"); version != metadata.end() && version->second == "v2") {
        models.version = AsrModelVersion::v2;
    }
    return models;
}

}  // namespace Tervane
