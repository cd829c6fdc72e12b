/*
 * Loads a model bundle into a checked runtime model and runs its predictions. MLModel::load reads
 * the bundle, gets the TorchScript engine, loads the program with the manifest's outputs and their
 * declared types, and confirms that the program's inputs match the manifest before it builds a
 * BundleModel. Each prediction checks the output backings and then each declared input's presence,
 * type and shape. It runs the program inside a signpost interval and maps the program's outputs by
 * position onto the manifest's output names, converting each to its declared type or copying it
 * into a caller's backing. Failures throw ModelRuntimeError, which carries a kind and the bundle
 * path.
 */
#include <Tervane/Platform/MLModel.hpp>

#include <Tervane/Platform/ModelBundle.hpp>
#include <Tervane/Platform/ModelEngine.hpp>
#include <Tervane/Platform/Signposter.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace Tervane {

namespace {

using Kind = ModelRuntimeError::Kind;

// ModelRuntimeError uses this for its message; an empty bundle string leaves the detail without a
// prefix.
std::string describeFailure(const std::string& bundle, const std::string& detail) {
    return bundle.empty() ? detail : "model bundle \"" + bundle + "\": " + detail;
}

// Ranks must be equal, and a declared size of zero or less matches any size: [1, -1, 80] accepts
// [1, 300, 80] but not [2, 300, 80] or [1, 300].
bool sizesMatch(const MLShape& declared, const MLShape& candidate) {
    if (declared.size() != candidate.size()) {
        return false;
    }
    for (std::size_t i = 0; i < declared.size(); ++i) {
        if (declared[i] > 0 && declared[i] != candidate[i]) {
            return false;
        }
    }
    return true;
}

// Follows the same cases as allows(): a non-empty enumerated list, per-dimension ranges, and
// otherwise the fixed shape, with sizes of zero or less written as "any".
std::string describeAllowedShapes(const MLMultiArrayConstraint& constraint) {
    const MLMultiArrayShapeConstraint& shapes = constraint.shapeConstraint;
    if (shapes.type == MLMultiArrayShapeConstraintType::enumerated && !shapes.enumeratedShapes.empty()) {
        std::string text = "one of ";
        for (std::size_t i = 0; i < shapes.enumeratedShapes.size(); ++i) {
            text += (i > 0 ? ", " : "") + shapeDescription(shapes.enumeratedShapes[i]);
        }
        return text;
    }
    if (shapes.type == MLMultiArrayShapeConstraintType::range) {
        std::string text = "[";
        for (std::size_t i = 0; i < shapes.sizeRangeForDimension.size(); ++i) {
            const MLSizeRange& range = shapes.sizeRangeForDimension[i];
            text += i > 0 ? ", " : "";
            text += std::to_string(range.lowerBound);
            // Equal bounds print as one size; a negative upper bound means no limit, so bounds 1
            // and -1 print "1..." while 1 and 10 print "1...10".
            if (range.upperBound != range.lowerBound) {
                text += "..." + (range.upperBound < 0 ? std::string() : std::to_string(range.upperBound));
            }
        }
        return text + "]";
    }
    std::string text = "[";
    for (std::size_t i = 0; i < constraint.shape.size(); ++i) {
        text += i > 0 ? ", " : "";
        text += constraint.shape[i] > 0 ? std::to_string(constraint.shape[i]) : "any";
    }
    return text + "]";
}

/// The bytes an array's elements occupy, as [first, last) addresses.
std::pair<const std::byte*, const std::byte*> extent(const MLMultiArray& array) {
    // Strides count elements, so the offsets are summed first and scaled by the element size at
    // the end. Along each dimension the last element lies (size - 1) * stride away, below the base
    // for a negative stride and above it otherwise: shape [2, 3] with strides [3, 1] gives high =
    // 3 + 2 = 5, so a 4-byte type spans [base, base + 24).
    const auto* base = static_cast<const std::byte*>(array.dataPointer());
    const auto size = static_cast<std::int64_t>(elementSize(array.dataType()));
    // In an empty array size - 1 could be negative, so it gets an empty range at its base instead.
    if (array.count() == 0) {
        return {base, base};
    }
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (std::size_t i = 0; i < array.shape().size(); ++i) {
        const std::int64_t span = (array.shape()[i] - 1) * array.strides()[i];
        (span < 0 ? low : high) += span;
    }
    return {base + low * size, base + (high + 1) * size};
}

bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
    const auto [aFirst, aLast] = extent(a);
    const auto [bFirst, bLast] = extent(b);
    // The ranges are half-open: one that ends exactly where the other begins does not overlap it.
    return aFirst < bLast && bFirst < aLast;
}

// Built on first use and shared by every model in the process.
const Signposter& predictionSignposter() {
    static const Signposter signposter("com.tervane.runtime", "Model Runtime");
    return signposter;
}

/// Every prediction is a performance interval whose message is the bundle's folder name and the
/// shapes of its inputs ("Encoder.mlmodelc [1, 128, 1501] [1]"), so a profile can tell the
/// models' calls and time apart, and count each call's work. Free while no sink is installed.
class PredictionInterval {
public:
    // The shapes are formatted only while a sink is installed; otherwise the interval begins with
    // an empty message.
    PredictionInterval(const std::string& model, const std::vector<std::shared_ptr<MLMultiArray>>& inputs)
        : state_(predictionSignposter().beginInterval("Model Prediction",
                                                      signpostSinkInstalled() ? describe(model, inputs) : "")) {}
    // Ending the interval in the destructor closes it even when the program's run throws.
    ~PredictionInterval() { predictionSignposter().endInterval(state_); }
    PredictionInterval(const PredictionInterval&) = delete;
    PredictionInterval& operator=(const PredictionInterval&) = delete;

private:
    static std::string describe(const std::string& model, const std::vector<std::shared_ptr<MLMultiArray>>& inputs) {
        std::string text = model;
        for (const std::shared_ptr<MLMultiArray>& input : inputs) {
            text += ' ';
            text += shapeDescription(input->shape());
        }
        return text;
    }

    SignpostIntervalState state_;
};

/// A model made of a checked bundle and the program an engine loaded from it.
class BundleModel final : public MLModel {
public:
    // A path ending in a separator has no filename, so its parent supplies the name:
    // "models/Encoder.mlmodelc/" still gives "Encoder.mlmodelc".
    BundleModel(ModelBundle bundle, MLModelConfiguration configuration, std::unique_ptr<ModelProgram> program,
                std::vector<std::string> programInputs, std::vector<ModelProgramOutput> outputs)
        : bundle_(bundle.path.string()),
          name_((bundle.path.has_filename() ? bundle.path : bundle.path.parent_path()).filename().string()),
          description_(std::move(bundle.description)),
          configuration_(configuration),
          program_(std::move(program)),
          outputs_(std::move(outputs)) {
        // The body runs after description_ has been moved in, so the constraint pointers refer to
        // this model's own map, whose elements do not move. at() relies on load having checked
        // that each program input is declared.
        for (std::string& name : programInputs) {
            const MLFeatureDescription& feature = description_.inputDescriptionsByName.at(name);
            inputs_.push_back({std::move(name), &*feature.multiArrayConstraint});
        }
    }

    const MLModelDescription& modelDescription() const override { return description_; }
    const MLModelConfiguration& configuration() const override { return configuration_; }

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options) const override {
        // Backings are checked before the inputs and before the interval begins, so a bad request
        // fails without running or timing the program.
        checkBackings(options);
        const std::vector<std::shared_ptr<MLMultiArray>> inputs = checkedInputs(input);
        const PredictionInterval interval(name_, inputs);
        // The result is positional: produced[i] answers outputs_[i], and any arrays beyond the
        // declared outputs are ignored.
        const std::vector<std::shared_ptr<MLMultiArray>> produced = program_->run(inputs);

        std::map<std::string, MLFeatureValue> results;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const ModelProgramOutput& output = outputs_[i];
            // Fewer arrays than declared outputs, or a null one, fails with outputMissing.
            if (i >= produced.size() || produced[i] == nullptr) {
                fail(Kind::outputMissing, "the program produced no output \"" + output.name + "\"");
            }
            const auto backing = options.outputBackings.find(output.name);
            // Without a backing, the program's array is converted only if its type differs from
            // the manifest's; with a backing, the caller's array receives the values and becomes
            // the result.
            std::shared_ptr<MLMultiArray> value = backing == options.outputBackings.end()
                                                      ? inDeclaredType(produced[i], output.dataType)
                                                      : writeIntoBacking(*produced[i], backing->second, output.name);
            results.emplace(output.name, MLFeatureValue(std::move(value)));
        }
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
    }

private:
    struct Input {
        std::string name;
        const MLMultiArrayConstraint* constraint;
    };

    // Marked noreturn, so code after a failed check can use what the check guarded, as
    // checkedInputs does with the array it just found.
    [[noreturn]] void fail(Kind kind, const std::string& detail) const {
        throw ModelRuntimeError(kind, bundle_, detail);
    }

    // Each backing must name a declared output and be non-null; its size is compared only later,
    // against what the program produced.
    void checkBackings(const MLPredictionOptions& options) const {
        for (const auto& [name, backing] : options.outputBackings) {
            if (description_.outputDescriptionsByName.find(name) == description_.outputDescriptionsByName.end()) {
                fail(Kind::outputBackingMismatch, "an output backing is given for \"" + name +
                                                      "\", which is not an output of the model");
            }
            if (backing == nullptr) {
                fail(Kind::outputBackingMismatch, "the output backing for \"" + name + "\" is null");
            }
        }
    }

    std::vector<std::shared_ptr<MLMultiArray>> checkedInputs(const MLFeatureProvider& input) const {
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        arrays.reserve(inputs_.size());
        for (const Input& declared : inputs_) {
            std::optional<MLFeatureValue> value = input.featureValue(declared.name);
            // A feature that exists but holds no multi-array counts as missing.
            if (!value || value->multiArrayValue() == nullptr) {
                fail(Kind::inputMissing, "the input \"" + declared.name + "\" is missing");
            }
            const std::shared_ptr<MLMultiArray>& array = value->multiArrayValue();
            // Input types must match exactly; unlike outputs, inputs are not converted here.
            if (array->dataType() != declared.constraint->dataType) {
                fail(Kind::inputTypeMismatch, "the input \"" + declared.name + "\" must be " +
                                                  std::string(toString(declared.constraint->dataType)) +
                                                  ", not " + std::string(toString(array->dataType())));
            }
            // The message lists what the constraint accepts, for example "has shape [1, 80]; the
            // model allows [1, 128, 1...]".
            if (!declared.constraint->allows(array->shape())) {
                fail(Kind::inputShapeMismatch, "the input \"" + declared.name + "\" has shape " +
                                                   shapeDescription(array->shape()) + "; the model allows " +
                                                   describeAllowedShapes(*declared.constraint));
            }
            // The caller's arrays are handed on by shared pointer, so the program receives the
            // same arrays and not copies of their data.
            arrays.push_back(array);
        }
        return arrays;
    }

    // A matching type returns the program's own array; otherwise a new array of the same shape
    // receives the elements through copyData.
    static std::shared_ptr<MLMultiArray> inDeclaredType(std::shared_ptr<MLMultiArray> array,
                                                        MLMultiArrayDataType declared) {
        if (array->dataType() == declared) {
            return array;
        }
        auto converted = MLMultiArray::make(array->shape(), declared);
        converted->copyData(*array);
        return converted;
    }

    const std::shared_ptr<MLMultiArray>& writeIntoBacking(const MLMultiArray& output,
                                                          const std::shared_ptr<MLMultiArray>& backing,
                                                          const std::string& name) const {
        // Only element counts are compared, so an output of shape [2, 3] is accepted into a
        // backing of shape [6] or [3, 2].
        if (backing->count() != output.count()) {
            fail(Kind::outputBackingMismatch, "the output backing for \"" + name + "\" has shape " +
                                                  shapeDescription(backing->shape()) + " but the output has shape " +
                                                  shapeDescription(output.shape()));
        }
        // All four match when the program wrote straight into the backing's memory with the same
        // layout, so there is nothing to copy.
        if (output.dataPointer() == backing->dataPointer() && output.dataType() == backing->dataType() &&
            output.shape() == backing->shape() && output.strides() == backing->strides()) {
            return backing;  // the program wrote this very memory
        }
        if (overlaps(output, *backing)) {
            // The output is a view of the backing's own memory (say, an input that the call
            // also uses as this output's backing): go through a copy so no element is
            // overwritten before it is read.
            auto staged = MLMultiArray::make(output.shape(), output.dataType());
            staged->copyData(output);
            backing->copyData(*staged);
        } else {
            backing->copyData(output);
        }
        return backing;
    }

    // The bundle path as given, named in every error this model throws.
    std::string bundle_;
    std::string name_;  // the bundle's folder name, for profiles
    MLModelDescription description_;
    MLModelConfiguration configuration_;
    // run is called through the const prediction, so one loaded program serves every prediction of
    // this model.
    std::unique_ptr<ModelProgram> program_;
    /// Declared inputs in the order the program takes them.
    std::vector<Input> inputs_;
    /// Declared outputs in manifest order, as handed to the program.
    std::vector<ModelProgramOutput> outputs_;
};

/// The program's input names, checked against the declared inputs: every one declared and
/// every declared one taken.
void checkProgramInputs(const ModelBundle& bundle, const std::vector<std::string>& programInputs) {
    // Both directions are checked: if the manifest declares inputs audio and length, a program
    // taking only audio fails the second loop, and one that also takes mask fails the first.
    const auto& declared = bundle.description.inputDescriptionsByName;
    for (const std::string& name : programInputs) {
        if (declared.find(name) == declared.end()) {
            throw ModelRuntimeError(Kind::programInterfaceMismatch, bundle.path.string(),
                                    "the program takes an input \"" + name + "\" that the manifest does not declare");
        }
    }
    for (const std::string& name : bundle.inputNames) {
        if (std::find(programInputs.begin(), programInputs.end(), name) == programInputs.end()) {
            throw ModelRuntimeError(Kind::programInterfaceMismatch, bundle.path.string(),
                                    "the manifest declares an input \"" + name + "\" that the program does not take");
        }
    }
}

}  // namespace

// The base class is initialised first, so describeFailure reads bundle before it is moved into
// bundle_.
ModelRuntimeError::ModelRuntimeError(Kind kind, std::string bundle, std::string detail)
    : Error(describeFailure(bundle, detail)), kind_(kind), bundle_(std::move(bundle)) {}

// An enumerated constraint with an empty list and an unspecified one both fall through to the
// fixed shape, where an empty shape allows anything. Ranges need the same rank, and a negative
// upper bound means no limit: ranges 1...1 and 1... accept [1, 3000] but not [2, 10].
bool MLMultiArrayConstraint::allows(const MLShape& candidate) const {
    switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraintType::enumerated:
        if (!shapeConstraint.enumeratedShapes.empty()) {
            return std::find(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(),
                             candidate) != shapeConstraint.enumeratedShapes.end();
        }
        break;
    case MLMultiArrayShapeConstraintType::range: {
        const auto& ranges = shapeConstraint.sizeRangeForDimension;
        if (candidate.size() != ranges.size()) {
            return false;
        }
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (candidate[i] < ranges[i].lowerBound ||
                (ranges[i].upperBound >= 0 && candidate[i] > ranges[i].upperBound)) {
                return false;
            }
        }
        return true;
    }
    case MLMultiArrayShapeConstraintType::unspecified: break;
    }
    return shape.empty() || sizesMatch(shape, candidate);
}

std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // A value outside the four named ones prints its number, for example "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundlePath,
                                       const MLModelConfiguration& configuration) {
    // The bundle is read before the engine is sought, so a bad bundle fails first.
    ModelBundle bundle = ModelBundle::read(bundlePath);

    ModelEngine* engine = nullptr;
    // An engine failure is rethrown with this bundle's path, keeping its kind and text.
    try {
        engine = &torchScriptEngine();
    } catch (const ModelRuntimeError& error) {
        throw ModelRuntimeError(error.kind(), bundle.path.string(), error.description());
    }

    std::vector<ModelProgramOutput> outputs;
    // Outputs keep manifest order and their declared types; the program is loaded with this list
    // and later answers it by position.
    for (const std::string& name : bundle.outputNames) {
        outputs.push_back({name, bundle.description.outputDescriptionsByName.at(name).multiArrayConstraint->dataType});
    }
    std::unique_ptr<ModelProgram> program =
        engine->loadProgram(bundle.program, bundle.path.string(), configuration, outputs);
    std::vector<std::string> programInputs = program->inputNames();
    // The check comes after loading because the input names come from the loaded program.
    checkProgramInputs(bundle, programInputs);
    return std::make_shared<BundleModel>(std::move(bundle), configuration, std::move(program),
                                         std::move(programInputs), std::move(outputs));
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(const MLBatchProvider& inputs,
                                                                     const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    // A negative count reserves nothing and runs no prediction. Items run one after another, and
    // an exception from any item propagates, so no results are returned.
    const std::int64_t count = inputs.count();
    results.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t i = 0; i < count; ++i) {
        results.push_back(prediction(*inputs.features(i), options));
    }
    return results;
}

}  // namespace Tervane
