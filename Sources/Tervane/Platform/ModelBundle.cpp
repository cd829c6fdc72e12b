/*
 * Turns a model bundle directory into a ModelBundle. read checks that the directory and its
 * manifest file exist, reads the manifest text and hands it to parse, then checks that the program
 * file the manifest names exists. parse validates the JSON in a fixed order: format,
 * formatVersion, engine, program, inputs, outputs, then the optional metadata. It stops at the
 * first failure. ManifestReader carries the bundle path and raises every manifest failure as a
 * ModelRuntimeError of kind manifestInvalid, with a message prefixed by where in the manifest the
 * problem lies; its helpers call one another, so a nested failure still names its location.
 */
#include <Tervane/Platform/ModelBundle.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace Tervane {

namespace {

using Json = nlohmann::json;
using Kind = ModelRuntimeError::Kind;

/// Raises the manifest failures of one bundle, each prefixed with where in the manifest it is.
class ManifestReader {
public:
    // The path is kept as text because every error this reader raises names the bundle.
    explicit ManifestReader(const std::filesystem::path& bundle) : bundle_(bundle.string()) {}

    // The message is "manifest", then the location, then the complaint: where "input \"audio\""
    // gives "manifest input \"audio\": ...", while an empty where gives "manifest is not valid
    // JSON: ..." with no colon. Every check in the reader ends here, so no helper returns a value
    // on failure.
    [[noreturn]] void fail(const std::string& where, const std::string& complaint) const {
        throw ModelRuntimeError(Kind::manifestInvalid, bundle_,
                                "manifest " + where + (where.empty() ? "" : ": ") + complaint);
    }

    // The result refers into object, so it stays valid only while the parsed JSON does. A missing
    // key fails with the key quoted.
    const Json& member(const Json& object, const char* key, const std::string& where) const {
        const auto found = object.find(key);
        if (found == object.end()) {
            fail(where, std::string("\"") + key + "\" is missing");
        }
        return *found;
    }

    std::string string(const Json& object, const char* key, const std::string& where) const {
        const Json& value = member(object, key, where);
        if (!value.is_string()) {
            fail(where, std::string("\"") + key + "\" must be a string");
        }
        return value.get<std::string>();
    }

    // Both signed and unsigned JSON integers pass the first check; a number written as 2.0, or any
    // non-number, fails with the offending value dumped into the message.
    std::int64_t integer(const Json& value, const std::string& where, const std::string& what) const {
        if (!value.is_number_integer()) {
            fail(where, what + " must be an integer, not " + value.dump());
        }
        // Read as 64-bit signed, 18446744073709551615 would wrap to -1, a free size.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
            fail(where, what + " " + value.dump() + " is out of range");
        }
        return value.get<std::int64_t>();
    }

    // smallest sets the lowest size allowed: feature shapes pass -1, enumerated shapes pass 0. An
    // empty array gives an empty shape. Each entry goes through integer, so a non-integer or too
    // large entry fails there.
    MLShape shape(const Json& value, const std::string& where, const std::string& what,
                  std::int64_t smallest) const {
        if (!value.is_array()) {
            fail(where, what + " must be an array of sizes");
        }
        MLShape sizes;
        sizes.reserve(value.size());
        for (const Json& size : value) {
            const std::int64_t parsed = integer(size, where, what + " entry");
            if (parsed < smallest) {
                fail(where, what + " entry " + std::to_string(parsed) + " is below " +
                                std::to_string(smallest));
            }
            sizes.push_back(parsed);
        }
        return sizes;
    }

    MLMultiArrayDataType dataType(const Json& feature, const std::string& where) const {
        const std::string text = string(feature, "dataType", where);
        // The text must equal toString of one of these four types exactly. Anything else falls
        // through to fail, which never returns, so no return follows the loop.
        for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                                MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
            if (text == toString(type)) {
                return type;
            }
        }
        fail(where, "\"dataType\" \"" + text + "\" is not one of float32, float16, double, int32");
    }

    MLMultiArrayShapeConstraint shapeConstraint(const Json& json, const MLShape& declared,
                                                const std::string& where) const {
        // Locations here read like "input \"audio\" \"shapeConstraint\"".
        const std::string at = where + " \"shapeConstraint\"";
        if (!json.is_object()) {
            fail(at, "must be an object");
        }
        MLMultiArrayShapeConstraint constraint;
        const std::string type = string(json, "type", at);
        // An unspecified constraint returns the default-constructed value; no other member of the
        // object is looked at.
        if (type == "unspecified") {
            return constraint;
        }
        if (type == "enumerated") {
            constraint.type = MLMultiArrayShapeConstraintType::enumerated;
            const Json& shapes = member(json, "enumeratedShapes", at);
            // An enumerated constraint needs at least one shape. Its shapes allow 0 but not -1,
            // and their rank is not compared with the declared shape.
            if (!shapes.is_array() || shapes.empty()) {
                fail(at, "\"enumeratedShapes\" must be a non-empty array of shapes");
            }
            for (const Json& shapeJson : shapes) {
                constraint.enumeratedShapes.push_back(shape(shapeJson, at, "an enumerated shape", 0));
            }
            return constraint;
        }
        if (type == "range") {
            constraint.type = MLMultiArrayShapeConstraintType::range;
            const Json& ranges = member(json, "sizeRangeForDimension", at);
            if (!ranges.is_array()) {
                fail(at, "\"sizeRangeForDimension\" must be an array of [lower, upper] pairs");
            }
            for (const Json& range : ranges) {
                if (!range.is_array() || range.size() != 2) {
                    fail(at, "\"sizeRangeForDimension\" entry " + range.dump() +
                                 " is not a [lower, upper] pair");
                }
                const MLSizeRange parsed{integer(range[0], at, "a lower bound"),
                                         integer(range[1], at, "an upper bound")};
                // A lower bound must be at least 0, and an upper bound must be -1 or no smaller
                // than the lower one: [2, -1] and [3, 3] pass, while [3, 2] and [-1, 4] fail.
                if (parsed.lowerBound < 0 || (parsed.upperBound != -1 && parsed.upperBound < parsed.lowerBound)) {
                    fail(at, "size range " + range.dump() + " is empty or negative");
                }
                constraint.sizeRangeForDimension.push_back(parsed);
            }
            // A non-empty declared shape needs one range per dimension: shape [1, 3] with three
            // ranges fails as "gives 3 size ranges for a shape of rank 2". An empty declared shape
            // skips this check.
            if (!declared.empty() && declared.size() != constraint.sizeRangeForDimension.size()) {
                fail(at, "gives " + std::to_string(constraint.sizeRangeForDimension.size()) +
                             " size ranges for a shape of rank " + std::to_string(declared.size()));
            }
            return constraint;
        }
        fail(at, "\"type\" \"" + type + "\" is not one of unspecified, enumerated, range");
    }

    // Until the name is read, failures name the feature by role and position, as "input 0";
    // afterwards they name it by its name, as "input \"audio\"".
    MLFeatureDescription feature(const Json& json, const std::string& role, std::size_t index) const {
        std::string where = role + " " + std::to_string(index);
        if (!json.is_object()) {
            fail(where, "must be an object");
        }
        MLFeatureDescription description;
        description.name = string(json, "name", where);
        if (description.name.empty()) {
            fail(where, "\"name\" is empty");
        }
        where = role + " \"" + description.name + "\"";
        const std::string type = string(json, "type", where);
        if (type != "multiArray") {
            fail(where, "\"type\" \"" + type + "\" is not multiArray");
        }
        description.type = MLFeatureType::multiArray;
        MLMultiArrayConstraint constraint;
        constraint.dataType = dataType(json, where);
        // The declared shape is parsed before the constraint because the range check compares
        // against its rank; its entries may be -1.
        constraint.shape = shape(member(json, "shape", where), where, "\"shape\"", -1);
        // shapeConstraint is optional; without it the constraint keeps MLMultiArrayConstraint's
        // default.
        if (const auto found = json.find("shapeConstraint"); found != json.end()) {
            constraint.shapeConstraint = shapeConstraint(*found, constraint.shape, where);
        }
        description.multiArrayConstraint = std::move(constraint);
        return description;
    }

    // Fills byName and names together, so names holds the feature names in manifest order while
    // byName holds their descriptions. The key must hold an array, and an empty one is accepted.
    void features(const Json& manifest, const char* key, const std::string& role,
                  std::map<std::string, MLFeatureDescription>& byName,
                  std::vector<std::string>& names) const {
        const Json& list = member(manifest, key, "");
        if (!list.is_array()) {
            fail("", std::string("\"") + key + "\" must be an array of features");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            MLFeatureDescription description = feature(list[i], role, i);
            // The name is copied before the description is moved into the map, since it is still
            // needed for the duplicate message and the list.
            const std::string name = description.name;
            // A name seen twice under the same key fails. Inputs and outputs fill separate maps,
            // so one name may be both an input and an output.
            if (!byName.emplace(name, std::move(description)).second) {
                fail(role + " \"" + name + "\"", "is declared twice");
            }
            names.push_back(name);
        }
    }

private:
    std::string bundle_;
};

// Accepts only a relative, non-empty path with no ".." component and returns it unchanged; parse
// joins it to the bundle directory.
std::filesystem::path programPath(const std::string& program, const ManifestReader& reader) {
    const std::filesystem::path relative(program);
    if (program.empty() || relative.is_absolute()) {
        reader.fail("", "\"program\" must name a file inside the bundle, not \"" + program + "\"");
    }
    // Checks each component, so "models/../program" fails even though it would resolve inside the
    // bundle.
    for (const auto& part : relative) {
        if (part == "..") {
            reader.fail("", "\"program\" must name a file inside the bundle, not \"" + program + "\"");
        }
    }
    return relative;
}

}  // namespace

// Does not touch the file system: path only labels errors and becomes the base of bundle.path and
// bundle.program.
ModelBundle ModelBundle::parse(std::string_view manifest, const std::filesystem::path& path) {
    const ManifestReader reader(path);
    Json json;
    try {
        // A syntax error from the JSON library becomes a manifestInvalid error carrying the
        // library's own message.
        json = Json::parse(manifest);
    } catch (const Json::exception& error) {
        reader.fail("", std::string("is not valid JSON: ") + error.what());
    }
    if (!json.is_object()) {
        reader.fail("", "must be a JSON object");
    }

    const std::string format = reader.string(json, "format", "");
    if (format != formatName) {
        reader.fail("", "\"format\" is \"" + format + "\", not \"" + std::string(formatName) + "\"");
    }
    // formatVersion goes through integer, so a string or an out-of-range number fails before the
    // version comparison.
    const std::int64_t version = reader.integer(reader.member(json, "formatVersion", ""), "", "\"formatVersion\"");
    if (version != formatVersion) {
        reader.fail("", "\"formatVersion\" " + std::to_string(version) + " is not supported (this runtime reads " +
                            std::to_string(formatVersion) + ")");
    }

    ModelBundle bundle;
    bundle.path = path;
    bundle.engine = reader.string(json, "engine", "");
    if (bundle.engine != torchScriptEngineName) {
        reader.fail("", "\"engine\" \"" + bundle.engine + "\" is not supported (only \"" +
                            std::string(torchScriptEngineName) + "\")");
    }
    // Whether the program file exists is checked by read, not here.
    bundle.program = path / programPath(reader.string(json, "program", ""), reader);
    reader.features(json, "inputs", "input", bundle.description.inputDescriptionsByName, bundle.inputNames);
    reader.features(json, "outputs", "output", bundle.description.outputDescriptionsByName, bundle.outputNames);

    // metadata may be absent; when present, every value must be a string.
    if (const auto metadata = json.find("metadata"); metadata != json.end()) {
        if (!metadata->is_object()) {
            reader.fail("", "\"metadata\" must be an object of strings");
        }
        for (const auto& [key, value] : metadata->items()) {
            if (!value.is_string()) {
                reader.fail("\"metadata\"", "\"" + key + "\" must be a string");
            }
            bundle.description.metadata.emplace(key, value.get<std::string>());
        }
    }
    return bundle;
}

ModelBundle ModelBundle::read(const std::filesystem::path& path) {
    std::error_code error;
    // With the error_code overload, a failing query yields a status instead of an exception; any
    // such failure reads as "no such directory".
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        throw ModelRuntimeError(Kind::bundleNotFound, path.string(), "no such directory");
    }
    if (!std::filesystem::is_directory(status)) {
        throw ModelRuntimeError(Kind::bundleNotFound, path.string(), "not a directory");
    }

    const std::filesystem::path manifestPath = path / manifestFileName;
    // A missing manifest fails as manifestMissing, and so does a manifest that is a directory or
    // another non-regular file.
    if (!std::filesystem::is_regular_file(manifestPath, error)) {
        throw ModelRuntimeError(Kind::manifestMissing, path.string(),
                                "the manifest \"" + std::string(manifestFileName) + "\" is missing");
    }
    std::ifstream file(manifestPath, std::ios::binary);
    // The whole manifest is read as binary text. If the file failed to open, text is empty and the
    // check below reports it.
    std::string text(std::istreambuf_iterator<char>(file), {});
    if (!file.is_open() || file.bad()) {
        throw ModelRuntimeError(Kind::manifestMissing, path.string(),
                                "the manifest \"" + std::string(manifestFileName) + "\" cannot be read");
    }

    // The program check follows parse, so a manifest error is reported before a missing program.
    // Its message gives the program's path relative to the bundle.
    ModelBundle bundle = parse(text, path);
    if (!std::filesystem::is_regular_file(bundle.program, error)) {
        throw ModelRuntimeError(Kind::programMissing, path.string(),
                                "the program \"" + bundle.program.lexically_relative(path).string() + "\" is missing");
    }
    return bundle;
}

}  // namespace Tervane
