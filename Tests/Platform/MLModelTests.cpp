/*
 * Tests MLModel, which loads a compiled bundle made of a JSON manifest and a TorchScript program,
 * then runs predictions on MLMultiArray features. Fixture helpers write a bundle from inline
 * program source, declared inputs, outputs and buffers, and load it. The tests then check the
 * model description, the shape rules of MLMultiArrayConstraint, type conversion, strided inputs
 * and output backings, and memory isolation between inputs, outputs and the model. They also cover
 * error kinds and messages, concurrent calls, and where engine output goes. The archive helpers
 * edit single fields of the program's zip file so that each load failure can be provoked on its
 * own.
 */
#include <Tervane/Platform/MLModel.hpp>
#include <Tervane/Shared/AppLogger.hpp>

#include "Support/CapturingLogSink.hpp"
#include "Support/ModelFixtures.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <dlfcn.h>

namespace Tervane {
namespace {

using Testing::FixtureFeature;
using Testing::FixtureModel;
using Testing::fixtureArray;
using Testing::fixtureInputs;
using Testing::fixtureOutput;
using Testing::fixtureValues;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = ModelRuntimeError::Kind;
using Type = MLMultiArrayDataType;

/// y = 2x + 1 over a [2, 3] float32 array; also returns an undeclared output.
FixtureModel affineModel() {
    // The extra "undeclared" entry lets tests check that outputs missing from the manifest are
    // dropped.
    return {.source = R"(
        def forward(self, x):
            return {"y": x * 2.0 + 1.0, "undeclared": x}
    )",
            .inputs = {{"x", Type::float32, {2, 3}}},
            .outputs = {{"y", Type::float32, {2, 3}}}};
}

/// y = x * scale, the scale a [2, 3] weight stored in the program archive as "model/data/0".
FixtureModel weightedModel() {
    // The scale buffer sits in the archive as a weight entry of its own, which the damage tests
    // target.
    return {.source = R"(
        def forward(self, x):
            return {"y": x * self.scale}
    )",
            .inputs = {{"x", Type::float32, {2, 3}}},
            .outputs = {{"y", Type::float32, {2, 3}}},
            .buffers = {{"scale", fixtureArray({2, 3}, {1, 2, 3, 4, 5, 6})}}};
}

/// Little-endian fields of a program archive, for tests that damage one on purpose.
std::uint32_t archiveField(const std::string& archive, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    // Walks from the most significant byte down: bytes 34 12 at `at` with width 2 give 0x1234.
    // at() throws if the field runs past the end.
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(archive.at(at + i));
    }
    return value;
}

void setArchiveField(std::string& archive, std::size_t at, std::size_t width, std::uint32_t value) {
    // Writes the low byte first, the inverse of archiveField.
    for (std::size_t i = 0; i < width; ++i, value >>= 8) {
        archive.at(at + i) = static_cast<char>(value & 0xFF);
    }
}

/// Where the header with `signature` ("PK\3\4" local, "PK\1\2" central) for the entry `name`
/// starts; the header keeps the name's length at `lengthAt` and the name at `nameAt`.
std::size_t archiveHeader(const std::string& archive, const std::string& signature, std::size_t lengthAt,
                          std::size_t nameAt, const std::string& name) {
    // The signature bytes can also occur inside compressed data, so a hit counts only when the
    // name-length field and the name itself both match.
    for (std::size_t at = archive.find(signature); at != std::string::npos; at = archive.find(signature, at + 1)) {
        if (archiveField(archive, at + lengthAt, 2) == name.size() &&
            archive.compare(at + nameAt, name.size(), name) == 0) {
            return at;
        }
    }
    // Throws rather than returning npos, so a fixture that lacks the entry fails the test instead
    // of damaging some other offset.
    throw std::runtime_error("the archive has no entry " + name);
}

std::size_t localHeader(const std::string& archive, const std::string& name) {
    // In a zip local header, the name length is at byte 26 and the name follows the 30-byte fixed
    // part.
    return archiveHeader(archive, std::string("PK\3\4", 4), 26, 30, name);
}

std::size_t centralHeader(const std::string& archive, const std::string& name) {
    // A central directory header keeps the name length at byte 28 and the name after its 46-byte
    // fixed part.
    return archiveHeader(archive, std::string("PK\1\2", 4), 28, 46, name);
}

/// Where the entry's (possibly compressed) bytes start.
std::size_t entryData(const std::string& archive, const std::string& name) {
    const std::size_t header = localHeader(archive, name);
    // The data follows the fixed 30 bytes, the name, and the extra field, whose length is at byte
    // 28 of the local header.
    return header + 30 + name.size() + archiveField(archive, header + 28, 2);
}

/// A fixture bundle whose program file went through `damage`.
std::filesystem::path writeDamagedBundle(const std::filesystem::path& directory, const FixtureModel& model,
                                         const std::function<void(std::string&)>& damage) {
    // The bundle name is always the same, so each call overwrites the previous damaged bundle.
    const std::filesystem::path bundle = Testing::writeFixtureBundle(directory, "Damaged.mlmodelc", model);
    std::string archive;
    {
        std::ifstream file(bundle / "model.pt", std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(file), {});
    }
    // The program is edited in memory and written back with truncation, so a shortened archive
    // keeps none of its old tail.
    damage(archive);
    std::ofstream(bundle / "model.pt", std::ios::binary | std::ios::trunc) << archive;
    return bundle;
}

/// A float32 array over caller storage with the given offset and strides; the storage is
/// first filled with `padding` so that untouched slots can be checked.
struct StridedArray {
    // Shared so that the array's deleter can keep it alive.
    std::shared_ptr<std::vector<float>> storage;
    std::shared_ptr<MLMultiArray> array;

    // The deleter holds a copy of storage and does nothing else, so the floats live as long as the
    // array or this struct, whichever lasts longer. offset lets negative strides start from the
    // last slot.
    StridedArray(std::size_t slots, std::ptrdiff_t offset, MLShape shape, MLShape strides, float padding = -99.0f)
        : storage(std::make_shared<std::vector<float>>(slots, padding)),
          array(MLMultiArray::make(storage->data() + offset, std::move(shape), Type::float32, std::move(strides),
                                   [keep = storage](void*) {})) {}
};

template <class Call>
ModelRuntimeError expectRuntimeError(Call&& call) {
    // Exceptions of other types are not caught and propagate out of the test.
    try {
        call();
    } catch (const ModelRuntimeError& error) {
        return error;
    }
    // When nothing is thrown, records the failure and returns a placeholder, so the caller's own
    // checks still run and report too.
    ADD_FAILURE() << "no ModelRuntimeError was thrown";
    return ModelRuntimeError(Kind::predictionFailed, "", "none");
}

class MLModelTest : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> load(const FixtureModel& model, const std::string& name = "Model.mlmodelc") {
        return Testing::loadFixtureModel(directory.path(), name, model);
    }

    // A fresh directory per test, so bundle names only need to be unique within one test.
    Testing::TemporaryDirectory directory{"tervane-mlmodel"};
};

// The description must reflect the manifest's declarations, not what the program returns: types,
// shapes, constraints and metadata appear as declared.
TEST_F(MLModelTest, DescriptionComesFromTheManifest) {
    MLMultiArrayShapeConstraint audioRange{.type = MLMultiArrayShapeConstraintType::range,
                                           .sizeRangeForDimension = {{1, 1}, {16000, -1}}};
    MLMultiArrayShapeConstraint weightShapes{.type = MLMultiArrayShapeConstraintType::enumerated,
                                             .enumeratedShapes = {{1, 589}, {1, 1178}}};
    const FixtureModel fixture{.source = R"(
        def forward(self, weights, audio):
            return {"embedding": torch.zeros([1, 256], dtype=7)}
    )",
                               .inputs = {{"audio", Type::float16, {1, 160000}, audioRange},
                                          {"weights", Type::int32, {1, 589}, weightShapes}},
                               .outputs = {{"embedding", Type::float64, {1, 256}}},
                               .metadata = {{"author", "tests"}, {"frames", "589"}}};
    // The configuration given at load is kept and reported back by configuration().
    const auto model = Testing::loadFixtureModel(directory.path(), "Embedding.mlmodelc", fixture,
                                                 {.computeUnits = MLComputeUnits::cpuOnly});
    const MLModelDescription& description = model->modelDescription();

    ASSERT_EQ(description.inputDescriptionsByName.size(), 2u);
    const MLFeatureDescription& audio = description.inputDescriptionsByName.at("audio");
    EXPECT_EQ(audio.name, "audio");
    EXPECT_EQ(audio.type, MLFeatureType::multiArray);
    ASSERT_TRUE(audio.multiArrayConstraint);
    EXPECT_EQ(audio.multiArrayConstraint->dataType, Type::float16);
    EXPECT_EQ(audio.multiArrayConstraint->shape, (MLShape{1, 160000}));
    EXPECT_EQ(audio.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    // A range upper bound of -1 leaves that dimension unbounded above.
    EXPECT_THAT(audio.multiArrayConstraint->shapeConstraint.sizeRangeForDimension,
                ElementsAre(MLSizeRange{1, 1}, MLSizeRange{16000, -1}));

    const MLMultiArrayConstraint& weights = *description.inputDescriptionsByName.at("weights").multiArrayConstraint;
    EXPECT_EQ(weights.dataType, Type::int32);
    EXPECT_EQ(weights.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
    EXPECT_THAT(weights.shapeConstraint.enumeratedShapes, ElementsAre(MLShape{1, 589}, MLShape{1, 1178}));

    const MLMultiArrayConstraint& embedding = *description.outputDescriptionsByName.at("embedding").multiArrayConstraint;
    EXPECT_EQ(embedding.dataType, Type::float64);
    EXPECT_EQ(embedding.shape, (MLShape{1, 256}));
    // An output declared without a constraint reports unspecified.
    EXPECT_EQ(embedding.shapeConstraint.type, MLMultiArrayShapeConstraintType::unspecified);

    EXPECT_EQ(description.metadata, (std::map<std::string, std::string>{{"author", "tests"}, {"frames", "589"}}));
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

// Without a constraint, a declared size of 0 or -1 matches any size but the ranks must agree, and
// an empty declared shape matches anything. With an enumerated or range constraint, the constraint
// decides instead. For example, {1, 20, 100000} is allowed although the declared shape is {1, 10,
// 0}, since 20 lies in [10, 20] and {0, -1} has no upper bound.
TEST(MLMultiArrayConstraintTest, AllowsShapesByItsConstraint) {
    const auto constraint = [](MLShape shape, MLMultiArrayShapeConstraint shapes = {}) {
        return MLMultiArrayConstraint{.shape = std::move(shape), .shapeConstraint = std::move(shapes)};
    };
    const MLMultiArrayShapeConstraint enumerated{.type = MLMultiArrayShapeConstraintType::enumerated,
                                                 .enumeratedShapes = {{1, 589}, {2, 589}}};
    const MLMultiArrayShapeConstraint ranges{.type = MLMultiArrayShapeConstraintType::range,
                                             .sizeRangeForDimension = {{1, 1}, {10, 20}, {0, -1}}};
    const struct {
        const char* name;
        MLMultiArrayConstraint constraint;
        MLShape candidate;
        bool allowed;
    } cases[] = {
        {"exact declared shape", constraint({1, 640, 1}), {1, 640, 1}, true},
        {"other declared size", constraint({1, 640, 1}), {1, 641, 1}, false},
        {"other rank", constraint({1, 640, 1}), {1, 640}, false},
        {"free sizes 0 and -1", constraint({1, 0, -1}), {1, 7, 9}, true},
        {"free size keeps the rank", constraint({1, -1}), {1, 7, 9}, false},
        {"no declared shape", constraint({}), {4, 5, 6}, true},
        {"enumerated member", constraint({1, 589}, enumerated), {2, 589}, true},
        {"enumerated non-member", constraint({1, 589}, enumerated), {3, 589}, false},
        {"range inside", constraint({1, 10, 0}, ranges), {1, 20, 100000}, true},
        {"range below lower bound", constraint({1, 10, 0}, ranges), {1, 9, 1}, false},
        {"range above upper bound", constraint({1, 10, 0}, ranges), {1, 21, 1}, false},
        {"range other rank", constraint({1, 10, 0}, ranges), {1, 10}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constraint.allows(c.candidate), c.allowed) << c.name;
    }
}

// The input "ignored" is not declared and must not cause an error; the undeclared output is left
// out of the result.
TEST_F(MLModelTest, PredictsTheProgramsValuesForTheDeclaredOutputs) {
    const auto model = load(affineModel());
    const auto input = fixtureInputs({{"x", fixtureArray({2, 3}, {0, 1, 2, -1, -2, 0.5})},
                                      {"ignored", fixtureArray({1}, {5})}});

    const auto result = model->prediction(*input);

    EXPECT_EQ(result->featureNames(), (std::set<std::string>{"y"}));
    const auto y = fixtureOutput(*result, "y");
    EXPECT_EQ(y->shape(), (MLShape{2, 3}));
    EXPECT_EQ(y->dataType(), Type::float32);
    // 2x + 1 of 0, 1, 2, -1, -2 and 0.5.
    EXPECT_THAT(fixtureValues(*y), ElementsAre(1, 3, 5, -1, -3, 2));
}

TEST_F(MLModelTest, CarriesEveryElementTypeInAndOut) {
    for (const Type type : {Type::float32, Type::float16, Type::float64, Type::int32}) {
        SCOPED_TRACE(std::string(toString(type)));
        // Each type writes its own bundle under its own name.
        const auto model = load({.source = R"(
            def forward(self, x):
                return {"y": x + x}
        )",
                                 .inputs = {{"x", type, {3}}},
                                 .outputs = {{"y", type, {3}}}},
                                std::string(toString(type)) + ".mlmodelc");
        const auto result = model->prediction(*fixtureInputs({{"x", fixtureArray({3}, {1, -2, 3}, type)}}));
        const auto y = fixtureOutput(*result, "y");
        EXPECT_EQ(y->dataType(), type);
        EXPECT_THAT(fixtureValues(*y), ElementsAre(2, -4, 6));
    }
}

TEST_F(MLModelTest, ReadsStridedInputsByLogicalIndex) {
    const auto model = load({.source = R"(
        def forward(self, x):
            return {"y": x + 0.0}
    )",
                             .inputs = {{"x", Type::float32, {2, 3}}},
                             .outputs = {{"y", Type::float32, {2, 3}}}});
    // Three layouts hold the same logical values. Padded rows with strides {4, 1} leave slots 3
    // and 7 unused. Column-major {1, 2} puts element (0, 1) at slot 2. Offset 5 with strides {-3,
    // -1} puts (0, 0) at slot 5 and (1, 2) at slot 5 - 3 - 2 = 0.
    const struct {
        const char* name;
        StridedArray input;
    } layouts[] = {
        {"padded rows", StridedArray(8, 0, {2, 3}, {4, 1})},
        {"column-major", StridedArray(6, 0, {2, 3}, {1, 2})},
        {"reversed (negative strides)", StridedArray(6, 5, {2, 3}, {-3, -1})},
    };
    const std::vector<double> logical = {1, 2, 3, 4, 5, 6};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        for (std::size_t i = 0; i < logical.size(); ++i) {
            // setValue takes a logical row-major index, so each layout is filled with 1 to 6 in
            // logical order whatever its strides.
            layout.input.array->setValue(static_cast<std::int64_t>(i), logical[i]);
        }
        const auto y = fixtureOutput(*model->prediction(*fixtureInputs({{"x", layout.input.array}})), "y");
        EXPECT_THAT(fixtureValues(*y), ElementsAreArray(logical));
        // Outputs are handed out row-major, so callers that walk the storage see the same.
        EXPECT_TRUE(y->isContiguous());
    }
}

// An output backing is written in place and returned as the output itself; slots outside its
// strides keep the -99 padding.
TEST_F(MLModelTest, WritesIntoStridedBackingsAndLeavesTheirPaddingAlone) {
    const auto model = load(affineModel());
    const struct {
        const char* name;
        StridedArray backing;
        std::vector<std::size_t> elementSlots;  // storage slot of each logical element
    } backings[] = {
        {"padded rows", StridedArray(8, 0, {2, 3}, {4, 1}), {0, 1, 2, 4, 5, 6}},
        {"column-major", StridedArray(6, 0, {2, 3}, {1, 2}), {0, 2, 4, 1, 3, 5}},
        {"other shape, same count", StridedArray(12, 0, {6}, {2}), {0, 2, 4, 6, 8, 10}},
    };
    const auto input = fixtureInputs({{"x", fixtureArray({2, 3}, {0, 1, 2, 3, 4, 5})}});
    // 2x + 1 of 0 to 5.
    const std::vector<float> expected = {1, 3, 5, 7, 9, 11};
    for (const auto& b : backings) {
        SCOPED_TRACE(b.name);
        // The flat {6} backing with stride 2 is accepted for the {2, 3} output because both hold
        // six elements.
        const auto result = model->prediction(*input, {.outputBackings = {{"y", b.backing.array}}});

        // The same pointer comes back, not a copy.
        EXPECT_EQ(fixtureOutput(*result, "y"), b.backing.array);
        // Starts from the padding and places each expected value at its element's slot.
        std::vector<float> expectedStorage(b.backing.storage->size(), -99.0f);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expectedStorage[b.elementSlots[i]] = expected[i];
        }
        EXPECT_THAT(*b.backing.storage, ElementsAreArray(expectedStorage));
    }
}

TEST_F(MLModelTest, BackingsMayAliasTheCallsOwnInputs) {
    // Decoder-style state update: the new state is written over the state that was read.
    const auto decoder = load({.source = R"(
        def forward(self, h_in, c_in):
            return {"h_out": h_in + 1.0, "c_out": c_in * 2.0}
    )",
                               .inputs = {{"h_in", Type::float32, {2, 1, 3}}, {"c_in", Type::float32, {2, 1, 3}}},
                               .outputs = {{"h_out", Type::float32, {2, 1, 3}}, {"c_out", Type::float32, {2, 1, 3}}}},
                              "Decoder.mlmodelc");
    // The input provider and the backings refer to the same arrays, so the second call reads what
    // the first one wrote.
    const auto h = fixtureArray({2, 1, 3}, {0, 1, 2, 3, 4, 5});
    const auto c = fixtureArray({2, 1, 3}, {1, 1, 1, 2, 2, 2});
    const auto input = fixtureInputs({{"h_in", h}, {"c_in", c}});
    const MLPredictionOptions options{.outputBackings = {{"h_out", h}, {"c_out", c}}};
    const auto first = decoder->prediction(*input, options);
    const auto second = decoder->prediction(*input, options);
    EXPECT_EQ(fixtureOutput(*second, "h_out"), h);
    // h gains one twice, so 0 to 5 becomes 2 to 7; c is doubled twice, so 1 becomes 4 and 2
    // becomes 8.
    EXPECT_THAT(fixtureValues(*h), ElementsAre(2, 3, 4, 5, 6, 7));
    EXPECT_THAT(fixtureValues(*c), ElementsAre(4, 4, 4, 8, 8, 8));

    // An output that is a view of an input, written into a backing that overlaps it further
    // along: every element must be read before it is overwritten.
    const auto shift = load({.source = R"(
        def forward(self, state):
            return {"head": state[0:6]}
    )",
                             .inputs = {{"state", Type::float32, {8}}},
                             .outputs = {{"head", Type::float32, {6}}}},
                            "Shift.mlmodelc");
    const struct {
        const char* name;
        MLShape shape;
        MLShape strides;
        std::vector<double> state;
    } tails[] = {
        {"contiguous tail", {6}, {1}, {0, 1, 0, 1, 2, 3, 4, 5}},
        {"column-major tail", {2, 3}, {1, 2}, {0, 1, 0, 3, 1, 4, 2, 5}},
    };
    // A naive element-by-element copy would go wrong here: slot 2 would be written with 0 before
    // source element 2, which lives in slot 2, is read. In the column-major tail, element (i, j)
    // sits at slot 2 + i + 2j, so values 0 to 5 land in slots 2, 4, 6, 3, 5 and 7.
    for (const auto& t : tails) {
        SCOPED_TRACE(t.name);
        const auto state = fixtureArray({8}, {0, 1, 2, 3, 4, 5, 6, 7});
        // tail views slots 2 to 7 of state, and its deleter keeps state alive.
        const auto tail = MLMultiArray::make(state->data<float>() + 2, t.shape, Type::float32, t.strides,
                                             [keep = state](void*) {});
        (void)shift->prediction(*fixtureInputs({{"state", state}}), {.outputBackings = {{"head", tail}}});
        EXPECT_THAT(fixtureValues(*tail), ElementsAre(0, 1, 2, 3, 4, 5));
        EXPECT_THAT(fixtureValues(*state), ElementsAreArray(t.state));
    }
}

// Each result is converted to the declared type: int64 to int32, double to float32, float32 to
// float16, and bool to 0 or 1.
TEST_F(MLModelTest, ConvertsOutputsToTheDeclaredElementType) {
    const struct {
        const char* expression;
        Type declared;
        std::vector<double> expected;
    } cases[] = {
        {"(x * 3.0).long()", Type::int32, {3, -6, 9}},
        {"x.double() / 2.0", Type::float32, {0.5, -1, 1.5}},
        {"x * 0.25", Type::float16, {0.25, -0.5, 0.75}},
        {"x > 0.0", Type::int32, {1, 0, 1}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // index gives each case its own bundle name.
        const auto model = load({.source = "def forward(self, x):\n    return {\"y\": " + std::string(c.expression) + "}\n",
                                 .inputs = {{"x", Type::float32, {3}}},
                                 .outputs = {{"y", c.declared, {3}}}},
                                "Convert" + std::to_string(index++) + ".mlmodelc");
        const auto y = fixtureOutput(*model->prediction(*fixtureInputs({{"x", fixtureArray({3}, {1, -2, 3})}})), "y");
        EXPECT_EQ(y->dataType(), c.declared);
        EXPECT_THAT(fixtureValues(*y), ElementsAreArray(c.expected));
    }
}

// Input i holds the constant i, so result i must hold 2i + 1, and any reordering shows.
TEST_F(MLModelTest, BatchPredictionAnswersInInputOrder) {
    const auto model = load(affineModel());
    std::vector<std::shared_ptr<const MLFeatureProvider>> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(fixtureInputs({{"x", fixtureArray({2, 3}, std::vector<double>(6, i))}}));
    }
    const auto results = model->predictions(MLArrayBatchProvider(inputs), {});
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_THAT(fixtureValues(*fixtureOutput(*results[i], "y")), ElementsAreArray(std::vector<double>(6, 2 * i + 1)));
    }
}

// The program returns its input unchanged, so y must stay readable after x, its storage and the
// input provider are gone.
TEST_F(MLModelTest, AnOutputThatIsAnInputOutlivesTheCallersArray) {
    const auto model = load({.source = R"(
        def forward(self, x):
            return {"y": x}
    )",
                             .inputs = {{"x", Type::float32, {4}}},
                             .outputs = {{"y", Type::float32, {4}}}});
    std::shared_ptr<MLMultiArray> y;
    {
        StridedArray x(4, 0, {4}, {1});
        for (int i = 0; i < 4; ++i) {
            x.array->setValue(i, 10 + i);
        }
        y = fixtureOutput(*model->prediction(*fixtureInputs({{"x", x.array}})), "y");
    }
    EXPECT_THAT(fixtureValues(*y), ElementsAre(10, 11, 12, 13));
}

// Views of the input (whole, indexed, reshaped or a column slice) must come back as separate
// memory. Zeroing x afterwards must leave y intact, and filling y must leave x at zero.
TEST_F(MLModelTest, AnOutputNeverSharesMemoryWithTheCallersInput) {
    struct Case {
        const char* expression;
        MLShape shape;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"x", {2, 3}, {1, 2, 3, 4, 5, 6}},
        {"x[1]", {3}, {4, 5, 6}},
        {"x.reshape([6])", {6}, {1, 2, 3, 4, 5, 6}},
        {"x[:, 1]", {2}, {2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // The case's position in the vector names its bundle.
        const auto model = load({.source = std::string("def forward(self, x):\n    return {\"y\": ") + c.expression + "}",
                                 .inputs = {{"x", Type::float32, {2, 3}}},
                                 .outputs = {{"y", Type::float32, c.shape}}},
                                std::string("View") + std::to_string(&c - cases.data()) + ".mlmodelc");
        // A pooled input: the caller refills the same array for its next call.
        const auto x = fixtureArray({2, 3}, {1, 2, 3, 4, 5, 6});
        const auto y = fixtureOutput(*model->prediction(*fixtureInputs({{"x", x}})), "y");
        x->fill(0);
        EXPECT_THAT(fixtureValues(*y), ElementsAreArray(c.expected));
        y->fill(-1);
        EXPECT_THAT(fixtureValues(*x), Each(0.0));
    }
}

TEST_F(MLModelTest, WritingIntoAnOutputLeavesTheModelAndOtherOutputsAlone) {
    // Both outputs are views of the model's own constant table.
    const auto model = load({.source = R"(
        def forward(self, x):
            return {"row": self.table[1], "same_row": self.table[1]}
    )",
                             .inputs = {{"x", Type::float32, {1}}},
                             .outputs = {{"row", Type::float32, {3}}, {"same_row", Type::float32, {3}}},
                             .buffers = {{"table", fixtureArray({2, 3}, {1, 2, 3, 4, 5, 6})}}});
    const auto input = fixtureInputs({{"x", fixtureArray({1})}});
    // Filling one output must change neither the other view of the same row nor the table that
    // later predictions read.
    const auto first = model->prediction(*input);
    fixtureOutput(*first, "row")->fill(-1);

    EXPECT_THAT(fixtureValues(*fixtureOutput(*first, "same_row")), ElementsAre(4, 5, 6));
    EXPECT_THAT(fixtureValues(*fixtureOutput(*model->prediction(*input), "row")), ElementsAre(4, 5, 6));
}

// Each bundle is written just before it is loaded, so cases that reuse "Broken.mlmodelc" or
// "Damaged.mlmodelc" overwrite one another in turn. Every failure must carry its kind and the
// bundle path, both from bundle() and quoted in a description of a single line, along with the
// listed phrases.
TEST_F(MLModelTest, LoadFailuresNameTheBundleAndTheFault) {
    const std::string validManifest = Testing::fixtureManifest(affineModel()).dump();
    // Dumps the valid affine manifest after one edit, so that exactly one field is wrong.
    const auto manifestWith = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json manifest = Testing::fixtureManifest(affineModel());
        edit(manifest);
        return manifest.dump();
    };
    const std::filesystem::path root = directory.path();
    // A bundle holding this manifest text and, when one is given, a program file with those
    // contents.
    const auto manifestOnly = [&](const std::string& text, std::optional<std::string> program = std::nullopt) {
        return Testing::writeManifestOnlyBundle(root, "Broken.mlmodelc", text, program);
    };
    // Damage applied to the weighted model's archive, which has a weight entry of its own.
    const auto damaged = [&](const std::function<void(std::string&)>& damage) {
        return writeDamagedBundle(root, weightedModel(), damage);
    };
    const std::string notLoading = "the program \"model.pt\" does not load: ";
    // A valid manifest paired with another program source, for the interface cases.
    const auto withProgram = [&](const char* source) {
        FixtureModel fixture = affineModel();
        fixture.source = source;
        return Testing::writeFixtureBundle(root, "Broken.mlmodelc", fixture);
    };

    const struct {
        const char* name;
        std::function<std::filesystem::path()> bundle;
        Kind kind;
        std::vector<std::string> mentions;
    } cases[] = {
        {"missing directory", [&] { return root / "Absent.mlmodelc"; }, Kind::bundleNotFound, {"no such directory"}},
        {"a file, not a directory",
         [&] {
             std::ofstream(root / "File.mlmodelc") << "x";
             return root / "File.mlmodelc";
         },
         Kind::bundleNotFound, {"not a directory"}},
        {"manifest missing",
         [&] {
             std::filesystem::create_directories(root / "Empty.mlmodelc");
             return root / "Empty.mlmodelc";
         },
         Kind::manifestMissing, {"coremldata.bin", "missing"}},
        {"manifest not JSON", [&] { return manifestOnly("{\"format\": "); }, Kind::manifestInvalid, {"not valid JSON"}},
        {"inputs missing", [&] { return manifestOnly(manifestWith([](auto& m) { m.erase("inputs"); })); },
         Kind::manifestInvalid, {"\"inputs\" is missing"}},
        {"unknown data type",
         [&] { return manifestOnly(manifestWith([](auto& m) { m["inputs"][0]["dataType"] = "int64"; })); },
         Kind::manifestInvalid, {"input \"x\"", "\"int64\""}},
        {"enumerated constraint without shapes",
         [&] {
             // An enumerated constraint that lists no shapes must be refused.
             return manifestOnly(manifestWith([](auto& m) { m["outputs"][0]["shapeConstraint"] = {{"type", "enumerated"}}; }));
         },
         Kind::manifestInvalid, {"output \"y\"", "enumeratedShapes"}},
        {"other format version", [&] { return manifestOnly(manifestWith([](auto& m) { m["formatVersion"] = 2; })); },
         Kind::manifestInvalid, {"formatVersion"}},
        {"size beyond 64 bits",
         [&] { return manifestOnly(manifestWith([](auto& m) { m["inputs"][0]["shape"][0] = UINT64_MAX; })); },
         Kind::manifestInvalid, {"input \"x\"", "18446744073709551615 is out of range"}},
        {"program outside the bundle",
         [&] { return manifestOnly(manifestWith([](auto& m) { m["program"] = "../model.pt"; })); },
         Kind::manifestInvalid, {"\"program\"", "../model.pt"}},
        {"program missing", [&] { return manifestOnly(validManifest); }, Kind::programMissing, {"model.pt", "missing"}},
        {"program not TorchScript", [&] { return manifestOnly(validManifest, "plain text"); },
         Kind::programLoadFailed, {notLoading + "it is not a zip archive or is cut short"}},
        {"program cut short", [&] { return damaged([](std::string& a) { a.resize(a.size() / 2); }); },
         Kind::programLoadFailed, {notLoading + "it is not a zip archive or is cut short"}},
        {"program without its last byte", [&] { return damaged([](std::string& a) { a.pop_back(); }); },
         Kind::programLoadFailed, {notLoading + "it is not a zip archive or is cut short"}},
        {"flipped byte in the compressed code",
         [&] { return damaged([](std::string& a) { a[entryData(a, "model/code/__torch__.py") + 20] ^= 0x10; }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/code/__torch__.py\" is damaged ("}},
        {"flipped byte in the pickled module",
         [&] { return damaged([](std::string& a) { a[entryData(a, "model/data.pkl") + 5] ^= 0x01; }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/data.pkl\" is damaged (CRC-32 mismatch)"}},
        {"flipped byte in a directory name",
         [&] { return damaged([](std::string& a) { a[centralHeader(a, "model/data.pkl") + 46 + 9] ^= 0x03; }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/datb.pkl\" does not match its local header"}},
        {"entry count of the end record",
         [&] {
             return damaged([](std::string& a) {
                 // The end record is taken as the last 22 bytes, which assumes the archive has no
                 // comment. Bytes 8 and 10 hold its two entry counts, and both drop by one.
                 const std::size_t end = a.size() - 22;
                 setArchiveField(a, end + 8, 2, archiveField(a, end + 8, 2) - 1);
                 setArchiveField(a, end + 10, 2, archiveField(a, end + 10, 2) - 1);
             });
         },
         Kind::programLoadFailed, {notLoading + "the archive's end records disagree"}},
        {"local header offset past the end",
         [&] { return damaged([](std::string& a) { setArchiveField(a, centralHeader(a, "model/data.pkl") + 42, 4, 0xFFFFFFF0); }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/data.pkl\" lies outside the file"}},
        {"saturated offset without its zip64 field",
         [&] { return damaged([](std::string& a) { setArchiveField(a, centralHeader(a, "model/data.pkl") + 42, 4, 0xFFFFFFFF); }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/data.pkl\" lacks its zip64 field"}},
        {"weight storage sizes disagree",
         [&] { return damaged([](std::string& a) { setArchiveField(a, centralHeader(a, "model/data/0") + 20, 4, 0xFFFFFFFE); }); },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/data/0\" is damaged (its sizes disagree)"}},
        {"weight storage past the end",
         [&] {
             return damaged([](std::string& a) {
                 // Bytes 20 and 24 of the central header hold the compressed and uncompressed
                 // sizes. Setting both keeps them equal, so the size check passes and the bounds
                 // check fails instead.
                 for (const std::size_t size : {centralHeader(a, "model/data/0") + 20, centralHeader(a, "model/data/0") + 24}) {
                     setArchiveField(a, size, 4, 0xFFFFFFFE);
                 }
             });
         },
         Kind::programLoadFailed, {notLoading + "the archive entry \"model/data/0\" lies outside the file"}},
        {"unknown compression method",
         [&] {
             return damaged([](std::string& a) {
                 // The method field is changed in both the central and the local header, so the
                 // headers still agree and the unknown method itself is reported.
                 setArchiveField(a, centralHeader(a, "model/data.pkl") + 10, 2, 12);
                 setArchiveField(a, localHeader(a, "model/data.pkl") + 8, 2, 12);
             });
         },
         Kind::programLoadFailed,
         {notLoading + "the archive entry \"model/data.pkl\" uses an unknown compression method (12)"}},
        {"program takes an undeclared input",
         [&] { return withProgram("def forward(self, x, extra):\n    return {\"y\": x}\n"); },
         Kind::programInterfaceMismatch, {"\"extra\"", "does not declare"}},
        {"program does not take a declared input",
         [&] { return withProgram("def forward(self):\n    return {\"y\": torch.zeros([2, 3])}\n"); },
         Kind::programInterfaceMismatch, {"\"x\"", "does not take"}},
        {"program returns a tensor", [&] { return withProgram("def forward(self, x):\n    return x\n"); },
         Kind::programLoadFailed, {"Dict[str, Tensor]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, after the previous case's bundle has already been loaded.
        const std::filesystem::path bundle = c.bundle();
        const ModelRuntimeError error = expectRuntimeError([&] { (void)MLModel::load(bundle); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.bundle(), bundle.string());
        EXPECT_THAT(error.description(), HasSubstr("\"" + bundle.string() + "\""));
        // Descriptions stay on one line.
        EXPECT_THAT(error.description(), Not(HasSubstr("\n")));
        for (const std::string& mention : c.mentions) {
            EXPECT_THAT(error.description(), HasSubstr(mention));
        }
    }
}

// Weights are raw bytes libtorch copies without parsing; checking their CRC would read the whole
// (often multi-gigabyte) file on every load, so a damaged weight loads and computes with it.
TEST_F(MLModelTest, ADamagedWeightStillLoads) {
    const std::filesystem::path bundle = writeDamagedBundle(directory.path(), weightedModel(), [](std::string& a) {
        a[entryData(a, "model/data/0") + 3] ^= 0x80;  // the sign of the first scale, 1.0 -> -1.0
    });

    const auto model = MLModel::load(bundle);

    // With x all ones, y equals the scale, so the flipped sign shows as -1 in the first element.
    const auto result = model->prediction(*fixtureInputs({{"x", fixtureArray({2, 3}, {1, 1, 1, 1, 1, 1})}}));
    EXPECT_THAT(fixtureValues(*fixtureOutput(*result, "y")), ElementsAre(-1, 2, 3, 4, 5, 6));
}

TEST_F(MLModelTest, PredictionFailuresNameTheFeature) {
    // The program asserts on x and returns count only when n[0] is at most 1, so n = 2 leaves a
    // declared output unproduced.
    const auto model = load({.source = R"(
        def forward(self, x, n):
            assert bool(x[0, 0] >= 0.0), "x must not be negative"
            if bool(n[0] > 1):
                return {"y": x * 2.0}
            return {"y": x * 2.0, "count": n}
    )",
                             .inputs = {{"x", Type::float32, {1, 4}, MLMultiArrayShapeConstraint{
                                              .type = MLMultiArrayShapeConstraintType::enumerated,
                                              .enumeratedShapes = {{1, 4}, {1, 8}}}},
                                        {"n", Type::int32, {1}}},
                             .outputs = {{"y", Type::float32, {1, 4}}, {"count", Type::int32, {1}}}});
    const auto x = fixtureArray({1, 4});
    const auto n = fixtureArray({1}, {1}, Type::int32);
    const struct {
        const char* name;
        std::shared_ptr<MLFeatureProvider> input;
        MLPredictionOptions options;
        Kind kind;
        std::vector<std::string> mentions;
    } cases[] = {
        {"missing input", fixtureInputs({{"x", x}}), {}, Kind::inputMissing, {"\"n\"", "missing"}},
        {"wrong element type", fixtureInputs({{"x", fixtureArray({1, 4}, {}, Type::float64)}, {"n", n}}), {},
         Kind::inputTypeMismatch, {"\"x\"", "float32", "double"}},
        {"shape not enumerated", fixtureInputs({{"x", fixtureArray({1, 5})}, {"n", n}}), {}, Kind::inputShapeMismatch,
         {"\"x\"", "[1, 5]", "[1, 4], [1, 8]"}},
        {"program fails", fixtureInputs({{"x", fixtureArray({1, 4}, {-1, 0, 0, 0})}, {"n", n}}), {},
         Kind::predictionFailed, {"x must not be negative"}},
        {"declared output not produced", fixtureInputs({{"x", x}, {"n", fixtureArray({1}, {2}, Type::int32)}}), {},
         Kind::outputMissing, {"\"count\""}},
        {"backing of another size", fixtureInputs({{"x", x}, {"n", n}}), {.outputBackings = {{"y", fixtureArray({1, 5})}}},
         Kind::outputBackingMismatch, {"\"y\"", "[1, 5]", "[1, 4]"}},
        {"backing for no output", fixtureInputs({{"x", x}, {"n", n}}), {.outputBackings = {{"z", fixtureArray({1})}}},
         Kind::outputBackingMismatch, {"\"z\""}},
    };
    // The default bundle name used by load.
    const std::string bundle = (directory.path() / "Model.mlmodelc").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prediction failures must also quote the bundle path, on one line.
        const ModelRuntimeError error = expectRuntimeError([&] { (void)model->prediction(*c.input, c.options); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_THAT(error.description(), HasSubstr("\"" + bundle + "\""));
        EXPECT_THAT(error.description(), Not(HasSubstr("\n")));
        for (const std::string& mention : c.mentions) {
            EXPECT_THAT(error.description(), HasSubstr(mention));
        }
    }
}

// Two threads use disjoint values and each counts its own mismatches. A result handed to the wrong
// call, or overwritten by the other thread, shows as a count above zero.
TEST_F(MLModelTest, ConcurrentPredictionsEachGetTheirOwnResult) {
    const auto model = load(affineModel());
    constexpr int rounds = 200;
    const auto predictMany = [&](double value, int& wrong) {
        for (int i = 0; i < rounds; ++i) {
            const double x = value + i;
            const auto input = fixtureInputs({{"x", fixtureArray({2, 3}, std::vector<double>(6, x))}});
            const auto y = fixtureValues(*fixtureOutput(*model->prediction(*input), "y"));
            wrong += y != std::vector<double>(6, 2 * x + 1) ? 1 : 0;
        }
    };
    int wrongA = 0;
    int wrongB = 0;
    std::thread a(predictMany, 0.0, std::ref(wrongA));
    std::thread b(predictMany, 1000.0, std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
}

// Programs may keep weights in a plain layout and offer lay_out_weights; the runtime calls it
// once, after loading and before any prediction.
TEST_F(MLModelTest, WeightsAreLaidOutOnceBeforeTheFirstPrediction) {
    const FixtureModel model{.source = R"(
        def forward(self, x):
            return {"y": x * self.scale}

        def lay_out_weights(self):
            self.scale = self.scale * 10.0
    )",
                             .inputs = {{"x", Type::float32, {2, 3}}},
                             .outputs = {{"y", Type::float32, {2, 3}}},
                             .buffers = {{"scale", fixtureArray({2, 3}, {1, 2, 3, 4, 5, 6})}}};
    const auto loaded = load(model);
    const auto input = fixtureInputs({{"x", fixtureArray({2, 3}, std::vector<double>(6, 1))}});
    // Both calls give ten times the stored scale. Had lay_out_weights run before each prediction,
    // the second call would give 100 to 600.
    for (int call = 0; call < 2; ++call) {
        EXPECT_THAT(fixtureValues(*fixtureOutput(*loaded->prediction(*input), "y")),
                    ElementsAre(10, 20, 30, 40, 50, 60));
    }
}

// OpenBLAS's own thread pool stalls beside other busy processes; the runtime holds it to one
// thread unless the environment names a count.
TEST_F(MLModelTest, TheBlasThreadPoolIsHeldToOneThread) {
    // When the variable is set, the runtime keeps the count it names, and 1 would not be expected.
    if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) {
        GTEST_SKIP() << "OPENBLAS_NUM_THREADS is set: the runtime keeps the count it names";
    }
    (void)load(affineModel());
    using GetThreads = int (*)();
    // RTLD_DEFAULT searches every loaded library. The model is loaded first, so the runtime has
    // already set the count.
    const auto getThreads = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (getThreads == nullptr) {
        GTEST_SKIP() << "libtorch's BLAS here is not OpenBLAS";
    }
    EXPECT_EQ(getThreads(), 1);
}

// Warnings raised by the program must reach the log under "ModelRuntime" and not stdout or stderr.
// That includes a prediction made on a fresh thread.
TEST_F(MLModelTest, EngineWarningsGoToTheLogNotToTheConsole) {
    const Testing::LogCapture log;
    const FixtureModel warning{.source = R"(
        def forward(self, x):
            torch.warn("scripted warning")
            return {"y": x}
    )",
                               .inputs = {{"x", Type::float32, {1}}},
                               .outputs = {{"y", Type::float32, {1}}}};
    const auto input = fixtureInputs({{"x", fixtureArray({1}, {1})}});

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto model = load(warning);
    (void)model->prediction(*input);
    // The second prediction runs on a thread that has not predicted before.
    std::thread([&] { (void)model->prediction(*input); }).join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const auto messages = log->messages("ModelRuntime");
    // Two predictions, two warnings.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("scripted warning") != std::string::npos; }),
              2);
}

}  // namespace
}  // namespace Tervane
