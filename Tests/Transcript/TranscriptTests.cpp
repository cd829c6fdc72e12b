/*
 * Checks the transcript path from recogniser pieces to written files. TranscriptBuilder::joinWords
 * turns timed pieces into words, attributeSpeakers gives each word a diarization speaker, and
 * segment groups the words into segments. TranscriptWriters then renders a built Transcript as
 * text, SRT, VTT, TSV, RTTM and JSON, and formats clocks. The writer tests share one small
 * transcript from sample(), so its times are what every expected string is worked out from.
 */
#include <Tervane/Transcript/Transcript.hpp>
#include <Tervane/Transcript/TranscriptWriters.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace Tervane;

// Fills the second TokenTiming field with 0 and defaults confidence to 1, so each case states only
// text and times.
TokenTiming piece(const std::string& text, double start, double end, float confidence = 1.0F) {
    return TokenTiming{text, 0, start, end, confidence};
}

// Reduces words to their texts so a whole case compares in one EXPECT_EQ.
std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const TranscriptWord& word : words) {
        out.push_back(word.text);
    }
    return out;
}

// A leading space is the word mark: a piece with it starts a new word, and a piece without it
// extends the current word. The first piece starts a word either way.
TEST(TranscriptWords, PiecesJoinAtWordMarksWithTimesAndMeanConfidence) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> pieces;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"marks start words", {piece(" hel", 0, 1), piece("lo", 1, 2), piece(" world", 2, 3)}, {"hello", "world"}},
        {"first piece without a mark still starts a word", {piece("lo", 0, 1), piece(" x", 1, 2)}, {"lo", "x"}},
        {"punctuation joins the word before", {piece(" yes", 0, 1), piece(",", 1, 2), piece(" no", 2, 3), piece(".", 3, 4)},
         {"yes,", "no."}},
        {"a lone mark opens the word its next piece fills", {piece(" ", 0, 1), piece("hi", 1, 2), piece(" there", 2, 3)},
         {"hi", "there"}},
        {"empty and whitespace-only pieces make no word", {piece("", 0, 1), piece(" ", 1, 2)}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(TranscriptBuilder::joinWords(c.pieces)), c.words) << c.name;
    }

    // "hello" takes the start of its first piece and the end of its last, 0.8 to 1.2. Its
    // confidence is the mean of its pieces, (0.5 + 1.0) / 2 = 0.75. "world" has one piece, so it
    // keeps 0.9.
    const std::vector<TranscriptWord> words = TranscriptBuilder::joinWords(
        {piece(" hel", 0.8, 0.96, 0.5F), piece("lo", 0.96, 1.2, 1.0F), piece(" world", 1.2, 1.28, 0.9F)});
    ASSERT_EQ(words.size(), 2U);
    EXPECT_DOUBLE_EQ(words[0].start, 0.8);
    EXPECT_DOUBLE_EQ(words[0].end, 1.2);
    EXPECT_FLOAT_EQ(words[0].confidence, 0.75F);
    EXPECT_FLOAT_EQ(words[1].confidence, 0.9F);
}

// With maxPieceSeconds 0.5, "stop" ends at 1.0 + 0.5 = 1.5 instead of 6.0. "go" lasts only 0.08 s,
// under the cap, so it keeps its own end of 6.08.
TEST(TranscriptWords, AWordBeforeAPauseDoesNotSpanThePause) {
    // The recogniser lets the last piece last until the next one starts, 5 s later.
    const std::vector<TranscriptWord> words =
        TranscriptBuilder::joinWords({piece(" stop", 1.0, 6.0), piece(" go", 6.0, 6.08)}, {.maxPieceSeconds = 0.5});
    ASSERT_EQ(words.size(), 2U);
    EXPECT_DOUBLE_EQ(words[0].end, 1.5);
    EXPECT_DOUBLE_EQ(words[1].end, 6.08);
}

TEST(TranscriptSpeakers, EachWordGoesToTheSpeakerOverlappingItMostElseTheNearestTurn) {
    const std::vector<SpeakerTurn> turns = {{"S1", 0.0, 2.0}, {"S2", 1.8, 4.0}, {"S1", 6.0, 8.0}};
    struct Case {
        double start;
        double end;
        std::string speaker;
    };
    // For the gap cases, distance runs to the nearest turn edge. 4.5-4.9 is 0.5 s after S2 ends at
    // 4.0 and 1.1 s before S1 starts at 6.0, so S2 wins. 5.2-5.5 is 1.2 s after S2 and 0.5 s
    // before S1, so S1 wins.
    const Case cases[] = {
        {0.5, 1.0, "S1"},   // inside one turn
        {1.5, 2.5, "S2"},   // 0.5 s of S1, 0.7 s of S2
        {1.8, 2.2, "S2"},   // 0.2 s of S1, 0.4 s of S2
        {4.5, 4.9, "S2"},   // in a gap, nearer the turn before
        {5.2, 5.5, "S1"},   // in a gap, nearer the turn after
        {9.0, 9.5, "S1"},   // after every turn
        {1.9, 1.9, "S1"},   // no length: inside both, the first turn met
    };
    for (const Case& c : cases) {
        std::vector<TranscriptWord> words = {TranscriptWord{"w", c.start, c.end, 1.0F, std::nullopt}};
        TranscriptBuilder::attributeSpeakers(words, turns);
        EXPECT_EQ(words[0].speaker, c.speaker) << c.start << "-" << c.end;
    }

    // Overlap is summed per speaker: two short S1 turns outweigh one longer S2 turn.
    std::vector<TranscriptWord> words = {TranscriptWord{"w", 0.0, 3.0, 1.0F, std::nullopt}};
    // S1 overlaps the word for 0.8 + 1.2 = 2.0 s, while S2 overlaps it for 1.0 s.
    TranscriptBuilder::attributeSpeakers(words, {{"S1", 0.0, 0.8}, {"S2", 0.8, 1.8}, {"S1", 1.8, 3.0}});
    EXPECT_EQ(words[0].speaker, "S1");

    // With no turns at all, the speaker stays empty rather than being guessed.
    std::vector<TranscriptWord> alone = {TranscriptWord{"w", 0.0, 1.0, 1.0F, std::nullopt}};
    TranscriptBuilder::attributeSpeakers(alone, {});
    EXPECT_FALSE(alone[0].speaker.has_value());
}

TEST(TranscriptSegments, CutAtSpeakerChangesPausesSentenceEndsAndLength) {
    const auto word = [](const std::string& text, double start, double end, const char* speaker) {
        return TranscriptWord{text, start, end, 1.0F, std::string(speaker)};
    };
    const std::vector<TranscriptWord> words = {
        word("hello", 0.0, 0.4, "S1"),  word("there", 0.5, 0.9, "S1"),  // S1
        word("hi", 1.0, 1.3, "S2"),                                     // speaker change
        word("after", 3.0, 3.4, "S2"),                                  // 1.7 s pause
        word("done.", 3.5, 3.9, "S2"),  word("Next", 4.0, 4.3, "S2"),   // sentence end
    };
    // The pause between "hi" ending at 1.3 and "after" starting at 3.0 is 1.7 s, past the 1.0 s
    // limit. Each segment spans its first word's start to its last word's end and records the
    // index and number of its words.
    const std::vector<TranscriptSegment> segments = TranscriptBuilder::segment(words, {.pauseSeconds = 1.0});
    const std::vector<std::tuple<std::string, std::string, double, double, std::size_t, std::size_t>> expected = {
        {"S1", "hello there", 0.0, 0.9, 0, 2}, {"S2", "hi", 1.0, 1.3, 2, 1},
        {"S2", "after done.", 3.0, 3.9, 3, 2}, {"S2", "Next", 4.0, 4.3, 5, 1}};
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [speaker, text, start, end, first, count] = expected[i];
        EXPECT_EQ(segments[i].speaker, speaker) << i;
        EXPECT_EQ(segments[i].text, text) << i;
        EXPECT_DOUBLE_EQ(segments[i].start, start) << i;
        EXPECT_DOUBLE_EQ(segments[i].end, end) << i;
        EXPECT_EQ(segments[i].firstWord, first) << i;
        EXPECT_EQ(segments[i].wordCount, count) << i;
    }

    // Without sentence cuts, a long monologue is still cut before it passes the limit.
    std::vector<TranscriptWord> monologue;
    // Each word lasts 0.9 s and starts 1 s after the previous one.
    for (int i = 0; i < 10; ++i) {
        monologue.push_back(word("w.", i * 1.0, i * 1.0 + 0.9, "S1"));
    }
    const std::vector<TranscriptSegment> long_ =
        TranscriptBuilder::segment(monologue, {.minSentenceSeconds = -1, .maxSegmentSeconds = 4.0});
    // Four words span 0.0 to 3.9, within 4.0. A fifth would end at 4.9, so the cut comes before
    // it, giving 4, 4 and the remaining 2.
    ASSERT_EQ(long_.size(), 3U);
    EXPECT_EQ(long_[0].wordCount, 4U);  // 0.0 to 3.9
    EXPECT_EQ(long_[1].wordCount, 4U);
    EXPECT_EQ(long_[2].wordCount, 2U);
}

// "<you>" and "&" exercise escaping. "me" runs 65.0 to 67.94, but the writers show it ending at
// 65.5, so the build's default options cap that piece at 0.5 s. Words up to 63.1 overlap only S2
// and "me" overlaps only S1.
Transcript sample() {
    ASRResult recognition;
    recognition.tokenTimings = std::vector<TokenTiming>{piece(" Hello", 62.46, 62.9, 0.9F), piece(" <you>", 62.9, 63.0),
                                                        piece(" &", 63.0, 63.1), piece(" me", 65.0, 67.94, 0.5F)};
    return TranscriptBuilder::build(recognition, {{"S2", 62.0, 63.5}, {"S1", 64.5, 68.0}}, 70.0);
}

// txt rounds to tenths (62.46 becomes 02.5), srt numbers its cues and uses a comma, vtt escapes <
// > & and adds a voice tag, and tsv writes whole milliseconds. rttm lists turns rather than words,
// with start and length (63.5 - 62.0 = 1.5), and replaces the space in the file name with an
// underscore.
TEST(TranscriptWriters, EveryFormatOfOneSmallTranscript) {
    const Transcript transcript = sample();
    struct Case {
        const char* format;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"txt", TranscriptWriters::text(transcript),
         "[00:01:02.5 -> 00:01:03.1] S2: Hello <you> &\n[00:01:05.0 -> 00:01:05.5] S1: me\n"},
        {"srt", TranscriptWriters::srt(transcript),
         "1\n00:01:02,460 --> 00:01:03,100\nS2: Hello <you> &\n\n2\n00:01:05,000 --> 00:01:05,500\nS1: me\n"},
        {"vtt", TranscriptWriters::vtt(transcript),
         "WEBVTT\n\n00:01:02.460 --> 00:01:03.100\n<v S2>Hello &lt;you&gt; &amp;\n\n"
         "00:01:05.000 --> 00:01:05.500\n<v S1>me\n"},
        {"tsv", TranscriptWriters::tsv(transcript),
         "start\tend\tspeaker\ttext\n62460\t63100\tS2\tHello <you> &\n65000\t65500\tS1\tme\n"},
        {"rttm", TranscriptWriters::rttm(transcript, "my meeting"),
         "SPEAKER my_meeting 1 62.000 1.500 <NA> <NA> S2 <NA> <NA>\n"
         "SPEAKER my_meeting 1 64.500 3.500 <NA> <NA> S1 <NA> <NA>\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.format;
    }
}

TEST(TranscriptWriters, JsonHoldsWordsSegmentsSpeakersAndTurns) {
    // Speakers appear in turn order, and speechSeconds is each speaker's turn length: S2 1.5, S1
    // 3.5.
    const nlohmann::json document = nlohmann::json::parse(TranscriptWriters::json(sample()));
    EXPECT_EQ(document["text"], "Hello <you> & me");
    EXPECT_EQ(document["duration"], 70.0);
    EXPECT_EQ(document["speakers"], nlohmann::json::parse(R"([{"id":"S2","speechSeconds":1.5},
                                                              {"id":"S1","speechSeconds":3.5}])"));
    EXPECT_EQ(document["turns"].size(), 2U);
    EXPECT_EQ(document["turns"][1], nlohmann::json::parse(R"({"speaker":"S1","start":64.5,"end":68.0})"));
    ASSERT_EQ(document["segments"].size(), 2U);
    EXPECT_EQ(document["segments"][0],
              nlohmann::json::parse(R"({"id":0,"speaker":"S2","start":62.46,"end":63.1,"text":"Hello <you> &",
                                        "firstWord":0,"wordCount":3})"));
    ASSERT_EQ(document["words"].size(), 4U);
    EXPECT_EQ(document["words"][3],
              nlohmann::json::parse(R"({"word":"me","start":65.0,"end":65.5,"confidence":0.5,"speaker":"S1"})"));

    // Without diarization the speaker fields are null and nothing else changes shape.
    ASRResult recognition;
    // A build with no turns, to check what the JSON and text writers do without speakers.
    recognition.tokenTimings = std::vector<TokenTiming>{piece(" alone", 1.0, 1.2)};
    const nlohmann::json plain =
        nlohmann::json::parse(TranscriptWriters::json(TranscriptBuilder::build(recognition, {}, 2.0)));
    EXPECT_TRUE(plain["words"][0]["speaker"].is_null());
    EXPECT_TRUE(plain["segments"][0]["speaker"].is_null());
    EXPECT_TRUE(plain["speakers"].empty());
    // With no speaker, the text line has no "S:" prefix after the clock.
    EXPECT_EQ(TranscriptWriters::text(TranscriptBuilder::build(recognition, {}, 2.0)),
              "[00:00:01.0 -> 00:00:01.2] alone\n");
}

TEST(TranscriptWriters, ClocksRoundAndNeverGoNegative) {
    // -0.3 clamps to zero. 59.96 rounds up into the next minute in tenths but stays 59,960 in
    // milliseconds. 0.0006 rounds to 1 ms. 36000.25 gives a two-digit hour 10 and rounds .25 up to
    // .3.
    const std::vector<std::tuple<double, std::string, std::string>> cases = {
        {0.0, "00:00:00.0", "00:00:00,000"},     {-0.3, "00:00:00.0", "00:00:00,000"},
        {59.96, "00:01:00.0", "00:00:59,960"},   {3725.0004, "01:02:05.0", "01:02:05,000"},
        {0.0006, "00:00:00.0", "00:00:00,001"},  {36000.25, "10:00:00.3", "10:00:00,250"},
    };
    for (const auto& [seconds, tenths, millis] : cases) {
        EXPECT_EQ(TranscriptWriters::clockTenths(seconds), tenths) << seconds;
        EXPECT_EQ(TranscriptWriters::clockMilliseconds(seconds, ','), millis) << seconds;
    }
    // Every format's name parses back to the same format, and an unknown name like "doc" parses to
    // nothing.
    for (const TranscriptFormat format : TranscriptWriters::allFormats()) {
        EXPECT_EQ(TranscriptWriters::parse(TranscriptWriters::name(format)), format);
    }
    EXPECT_FALSE(TranscriptWriters::parse("doc").has_value());
}

}  // namespace
