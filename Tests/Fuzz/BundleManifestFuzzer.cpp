// Arbitrary bytes as a model bundle's manifest ("coremldata.bin").
#include "FuzzSupport.hpp"

#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/Platform/ModelBundle.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Tervane::Fuzzing::require;
    // A fixed absolute bundle path that both the parser and the containment check below measure
    // the program against.
    const std::filesystem::path bundlePath = "/models/Fuzz.mlmodelc";
    Tervane::ModelBundle bundle;
    try {
        // Only a ModelRuntimeError is caught here, and it must be of kind manifestInvalid; any
        // other exception leaves the function uncaught and ends the run like a crash.
        bundle = Tervane::ModelBundle::parse(Tervane::Fuzzing::text(data, size), bundlePath);
    } catch (const Tervane::ModelRuntimeError& error) {
        require(error.kind() == Tervane::ModelRuntimeError::Kind::manifestInvalid, "a bad manifest is manifestInvalid");
        return 0;
    }

    // A manifest is read from a downloaded folder: its program must stay inside the bundle.
    const std::filesystem::path program = bundle.program.lexically_normal();
    // lexically_relative gives an empty path when the two cannot be related, and a path starting
    // with ".." when the program leaves the folder: "/models/Fuzz.mlmodelc/../x" normalises to
    // "/models/x", which gives "../x".
    const std::filesystem::path inside = program.lexically_relative(bundlePath);
    require(!inside.empty() && *inside.begin() != "..", "the program lies inside the bundle");

    // Every declared feature is described, once, with its array constraint.
    const auto described = [&](const std::vector<std::string>& names,
                               const std::map<std::string, Tervane::MLFeatureDescription>& byName) {
        // The map's keys are unique, so declaring the same name twice fails here: names {"a", "a"}
        // against a map holding only "a" compares 2 with 1.
        require(names.size() == byName.size(), "feature names are unique and all described");
        for (const std::string& name : names) {
            const auto found = byName.find(name);
            // Together with the equal sizes above, this makes the names and the map's keys the
            // same set, with every description carrying a multi-array constraint.
            require(found != byName.end() && found->second.multiArrayConstraint.has_value() && !name.empty(),
                    "each named feature has a description with an array constraint");
        }
    };
    described(bundle.inputNames, bundle.description.inputDescriptionsByName);
    described(bundle.outputNames, bundle.description.outputDescriptionsByName);

    // Declared sizes are the manifest's numbers exactly, not wrapped into other sizes.
    const nlohmann::json manifest = nlohmann::json::parse(Tervane::Fuzzing::text(data, size));
    // The first letter is enough to tell "inputs" from "outputs" and pick the matching description
    // map.
    for (const char* role : {"inputs", "outputs"}) {
        const auto& byName = role[0] == 'i' ? bundle.description.inputDescriptionsByName
                                            : bundle.description.outputDescriptionsByName;
        // at() throws rather than inserting, and nothing here catches it, so this relies on an
        // accepted manifest having these keys.
        for (const nlohmann::json& feature : manifest.at(role)) {
            const Tervane::MLShape& shape = byName.at(feature.at("name")).multiArrayConstraint->shape;
            const nlohmann::json& sizes = feature.at("shape");
            require(shape.size() == sizes.size(), "the shape has the manifest's rank");
            for (std::size_t i = 0; i < shape.size(); ++i) {
                // A size the manifest spells as 18446744073709551615 is unsigned and above
                // INT64_MAX, so it fails here rather than being read back as -1; a non-integer
                // such as 4.0 fails as well, so the parser must refuse both.
                require(sizes[i].is_number_integer() && !(sizes[i].is_number_unsigned() &&
                                                          sizes[i].get<std::uint64_t>() > std::uint64_t(INT64_MAX)) &&
                            sizes[i].get<std::int64_t>() == shape[i],
                        "each size is the manifest's number");
            }
        }
    }
    return 0;
}
