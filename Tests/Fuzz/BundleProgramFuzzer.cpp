// A bundle whose manifest is sound and whose program file is arbitrary bytes, loaded through
// the model runtime: whatever the engine makes of the bytes must come back as the runtime's
// error.
#include "FuzzSupport.hpp"

#include <Tervane/Platform/MLFeatureProvider.hpp>
#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/Platform/MLMultiArray.hpp>

#include <cstdlib>

namespace {

// One float input, one float output: the interface of the seed programs.
constexpr std::string_view manifest = R"({
  "format": "tervane-model-bundle", "formatVersion": 1, "engine": "torchscript", "program": "model.pt",
  "inputs": [{"name": "x", "type": "multiArray", "dataType": "float32", "shape": [1, 4]}],
  "outputs": [{"name": "y", "type": "multiArray", "dataType": "float32", "shape": [1, 4]}]
})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One engine thread: the fuzzer measures the loader, not libtorch's thread pool.
    ::setenv("OMP_NUM_THREADS", "1", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path bundle = [] {
        const std::filesystem::path path = Tervane::Fuzzing::scratchDirectory() / "Fuzz.mlmodelc";
        std::filesystem::create_directories(path);
        Tervane::Fuzzing::writeFile(path / "coremldata.bin",
                                    {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
        return path;
    }();
    Tervane::Fuzzing::writeFile(bundle / "model.pt", {data, size});
    using Kind = Tervane::ModelRuntimeError::Kind;
    std::shared_ptr<Tervane::MLModel> model;
    try {
        model = Tervane::MLModel::load(bundle, {Tervane::MLComputeUnits::cpuOnly, false});
    } catch (const Tervane::ModelRuntimeError& error) {
        Tervane::Fuzzing::require(error.kind() == Kind::programLoadFailed || error.kind() == Kind::programInterfaceMismatch,
                                  "a bad program is programLoadFailed or programInterfaceMismatch");
        return 0;
    }
    // A program that loads is run once: its failures must be the runtime's too.
    const auto x = Tervane::MLMultiArray::make({1, 4}, Tervane::MLMultiArrayDataType::float32);
    x->fill(1);
    try {
        const auto output = model->prediction(Tervane::MLDictionaryFeatureProvider({{"x", Tervane::MLFeatureValue(x)}}));
        Tervane::Fuzzing::require(output && output->featureValue("y").has_value(), "a prediction holds its output");
    } catch (const Tervane::ModelRuntimeError& error) {
        Tervane::Fuzzing::require(error.kind() != Kind::inputMissing && error.kind() != Kind::inputTypeMismatch &&
                                      error.kind() != Kind::inputShapeMismatch,
                                  "the declared input is accepted");
    }
    return 0;
}
