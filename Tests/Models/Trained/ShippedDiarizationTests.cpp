// The shipped diarization models on a conversation of two held-out synthetic speakers made at
// test time by the model-side package, scored against its exact reference turns.

#include "Support/ProcessRunner.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Models are read from the source tree's Resources/models, so the test runs against whatever
// models are checked in there rather than anything built.
const fs::path shippedModels = fs::path(TERVANE_SOURCE_DIR) / "Resources" / "models";

/// Everyday sentences for the turns (the training corpus is not at hand in a test).
const char* const sentences[] = {
    "we should leave before the traffic gets bad.",
    "did you see the message i sent this morning?",
    "the report is almost finished.",
    "i think the second option is better.",
    "can you send me the numbers by friday?",
    "that sounds like a good plan to me.",
    "the meeting moved to three o'clock.",
    "i am not sure we have enough time.",
    "let me check the calendar first.",
    "they want an answer before the weekend.",
    "the new printer is on the second floor.",
    "we ordered lunch for everyone.",
    "my train was late again today.",
    "could you repeat the last part please?",
    "the budget looks tight this year.",
    "she will call us after the interview.",
    "i left my keys in the car.",
    "the weather should clear up by noon.",
    "we need two more chairs in here.",
    "the window in the kitchen is stuck.",
    "he forgot to bring the charger.",
    "the tickets sold out in an hour.",
    "our neighbours are painting their fence.",
    "i will bring the slides tomorrow.",
};

TEST(ShippedDiarization, TwoHeldOutSpeakersAreToldApart) {
    // Only the segmentation model is checked for; when it is absent the test is skipped, not
    // failed.
    if (!fs::exists(shippedModels / "diarizer" / "Segmentation.mlmodelc")) GTEST_SKIP() << "no shipped diarizer";
    const Tervane::Testing::TemporaryDirectory work("tervane-shipped-diarizer");
    {
        // The stream lives in its own block so that it is closed and flushed before the child
        // process reads the corpus.
        std::ofstream corpus(work / "corpus.txt");
        for (const char* sentence : sentences) corpus << sentence << '\n';
    }
    const fs::path figures = work / "figures.json";
    // The Python package is asked for one recording (count 1) of two speakers built from the
    // corpus directory, with seed 31. It runs the transcription tool and the shipped models on it
    // and writes its figures to JSON. OMP_NUM_THREADS=1 is set for the child only.
    const auto result = Tervane::Testing::runProcess(
        TERVANE_PYTHON,
        {"-m", "tervane_models", "evaluate", "diarization", "--tool", VEXORA_TRANSCRIBE_PATH, "--asr-models",
         (shippedModels / "asr").string(), "--diarizer-models", (shippedModels / "diarizer").string(), "--set",
         (work / "set").string(), "--count", "1", "--corpus", work.path().string(), "--speaker-count", "2", "--seed",
         "31", "--json", figures.string()},
        {}, Tervane::Testing::environmentWith({std::string("PYTHONPATH=") + TERVANE_PYTHON_PATH, "OMP_NUM_THREADS=1"}));
    // Both output streams are attached to the failure, since the JSON file may not exist.
    ASSERT_EQ(result.exitStatus, 0) << result.standardError << result.standardOutput;
    std::ifstream file(figures);
    const nlohmann::json runs = nlohmann::json::parse(file);
    // The JSON is a list of runs, each with a list of recordings. Only the first recording of the
    // first run is checked, and at() throws if either is missing.
    const nlohmann::json& recording = runs.at(0).at("recordings").at(0);
    // The error rate is kept as a test property, so it reaches the report even when every check
    // passes.
    RecordProperty("DER", std::to_string(recording.at("der").get<double>()));
    EXPECT_EQ(recording.at("reference_speakers"), 2);
    EXPECT_EQ(recording.at("hypothesis_speakers"), 2) << result.standardOutput;
    EXPECT_LT(recording.at("der").get<double>(), 0.15) << result.standardOutput;
}

}  // namespace
