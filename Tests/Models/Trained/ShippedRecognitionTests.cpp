// The shipped recognition model on speech synthesised here: a held-out voice variant, and a
// minute of several sentences through the chunked path of the tool and through streaming,
// where a word lost or doubled at a seam would show.

#include "Support/AudioFixtures.hpp"
#include "Support/ProcessRunner.hpp"
#include "Support/TemporaryDirectory.hpp"

#include <Tervane/Audio/AudioConverter.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Tervane::Testing::TemporaryDirectory;

const fs::path shippedModels = fs::path(TERVANE_SOURCE_DIR) / "Resources" / "models";

/// Lower case, punctuation other than apostrophes dropped, split at spaces.
std::vector<std::string> wordsOf(const std::string& text) {
    std::string cleaned;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            cleaned += ' ';
        }
    }
    std::istringstream stream(cleaned);
    return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

struct Alignment {
    int substitutions = 0;
    int deletions = 0;
    int insertions = 0;
    [[nodiscard]] int errors() const { return substitutions + deletions + insertions; }
};

/// The edit operations of a least-cost alignment of `hypothesis` to `reference`.
Alignment align(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    const std::size_t n = reference.size();
    const std::size_t m = hypothesis.size();
    std::vector<std::vector<int>> cost(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) cost[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= m; ++j) cost[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const int substitute = cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            cost[i][j] = std::min({substitute, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
        }
    }
    Alignment result;
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)) {
            result.substitutions += reference[i - 1] == hypothesis[j - 1] ? 0 : 1;
            --i;
            --j;
        } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
            ++result.deletions;
            --i;
        } else {
            ++result.insertions;
            --j;
        }
    }
    return result;
}

/// Word triples of the reference that the hypothesis holds more often: text said once, written
/// twice (a misheard triple is a substitution, not a doubling).
std::vector<std::string> doubledTriples(const std::vector<std::string>& reference,
                                        const std::vector<std::string>& hypothesis) {
    const auto count = [](const std::vector<std::string>& words) {
        std::map<std::string, int> triples;
        for (std::size_t i = 0; i + 2 < words.size(); ++i) ++triples[words[i] + " " + words[i + 1] + " " + words[i + 2]];
        return triples;
    };
    const auto expected = count(reference);
    std::vector<std::string> doubled;
    for (const auto& [triple, times] : count(hypothesis)) {
        const auto found = expected.find(triple);
        if (found != expected.end() && times > found->second) doubled.push_back(triple);
    }
    return doubled;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The text of the tool's document for `recording`, recognised with the shipped model.
std::string transcribeWithTool(const TemporaryDirectory& work, const fs::path& recording) {
    const fs::path output = work / "out.json";
    const auto result = Tervane::Testing::runProcess(
        VEXORA_TRANSCRIBE_PATH, {"--asr-models", (shippedModels / "asr").string(), "--diarizer-models",
                                 (shippedModels / "diarizer").string(), "--file", recording.string(), "--output",
                                 output.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const nlohmann::json document = nlohmann::json::parse(readFile(output));
    std::string text;
    for (const auto& token : document["tokens"]) text += token["text"].get<std::string>();
    return text;
}

class ShippedRecognition : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(shippedModels / "asr" / "Encoder.mlmodelc")) GTEST_SKIP() << "no shipped recognition model";
        if (!Tervane::Testing::canSpeak()) GTEST_SKIP() << "espeak-ng is not installed";
    }

    /// Sentences spoken one after another with `pause` seconds between them, as 16 kHz samples.
    std::vector<float> speak(const std::vector<std::pair<std::string, std::string>>& sentences, double pause) {
        std::vector<float> audio;
        for (const auto& [text, voice] : sentences) {
            const fs::path wav = work / "sentence.wav";
            Tervane::Testing::writeSpeechWav(wav, text, voice, 165);
            const std::vector<float> speech = Tervane::AudioConverter().resampleAudioFile(wav);
            audio.insert(audio.end(), speech.begin(), speech.end());
            audio.insert(audio.end(), static_cast<std::size_t>(pause * 16000), 0.0F);
        }
        return audio;
    }

    fs::path write(const std::vector<float>& audio, const std::string& stem) {
        return Tervane::Testing::writeAudioFile(work.path(), stem, Tervane::Testing::AudioFileKind::wavInt16, {audio},
                                                16000);
    }

    TemporaryDirectory work{"tervane-shipped-asr"};
};

// Held out from training: the sentence and the voice variant ("m4" is one of the variants
// the training never heard).
TEST_F(ShippedRecognition, AHeldOutVariantIsUnderstoodWithAtMostOneWordWrong) {
    const std::string sentence = "the use of industrial robots created redundancy among workers.";
    const std::string text = transcribeWithTool(work, write(speak({{sentence, "en-us+m4"}}, 0.3), "heldout"));
    const Alignment errors = align(wordsOf(sentence), wordsOf(text));
    EXPECT_LE(errors.errors(), 1) << "heard \"" << text << "\"";
}

// About a minute: the tool cuts it into overlapping windows and the streaming recogniser into
// its own; a word lost at a seam is a deletion, a word written twice an insertion.
TEST_F(ShippedRecognition, AMinuteThroughChunksAndStreamingHasEveryWordOnce) {
    const std::vector<std::string> texts = {
        "there are eight polices in the advancing oratory.",
        "a high price.",
        "room six hundred five is on the twenty sixth floor.",
        "the use of industrial robots created redundancy among workers.",
        "please call me back when you have a moment.",
        "we will meet at the station at half past nine.",
        "it was raining all day so we stayed inside.",
        "the quick brown fox jumps over the lazy dog.",
        "she sold her old car and bought a bicycle.",
        "how many people came to the meeting yesterday?",
        "the children played in the garden until dark.",
        "my brother works at the hospital near the river.",
        "they opened a small bakery on the corner of the street.",
        "what time does the last train leave tonight?",
        "he wrote a long letter to his grandmother.",
    };
    const std::vector<std::string> voices = {"en-us", "en-gb", "en-us+f2", "en-gb-x-rp", "en-us+m3"};
    std::vector<std::pair<std::string, std::string>> sentences;
    std::string spoken;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        sentences.emplace_back(texts[i], voices[i % voices.size()]);
        spoken += texts[i] + " ";
    }
    const std::vector<float> audio = speak(sentences, 0.6);
    ASSERT_GT(audio.size(), 45U * 16000) << "long enough for several windows";
    const fs::path recording = write(audio, "minute");
    const std::vector<std::string> reference = wordsOf(spoken);

    const std::string chunked = transcribeWithTool(work, recording);
    const auto streamed = Tervane::Testing::runProcess(
        TERVANE_TOOL_PATH, {"stream", recording.string(), "--models", shippedModels.string()});
    ASSERT_EQ(streamed.exitStatus, 0) << streamed.standardError;

    for (const auto& [path, text] : {std::pair<std::string, std::string>{"chunked", chunked}, {"streaming", streamed.standardOutput}}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> heard = wordsOf(text);
        const Alignment errors = align(reference, heard);
        RecordProperty(path + "WordErrors", errors.errors());
        // A few words may be misheard (substitutions); none may be lost or doubled.
        EXPECT_LE(errors.deletions + errors.insertions, 3) << "heard \"" << text << "\"";
        EXPECT_LE(errors.errors(), static_cast<int>(reference.size() / 10)) << "heard \"" << text << "\"";
        EXPECT_EQ(doubledTriples(reference, heard), std::vector<std::string>{}) << "heard \"" << text << "\"";
    }
}

}  // namespace
