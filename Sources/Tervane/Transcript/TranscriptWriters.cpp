/*
 * Renders a Transcript in each output format and maps formats to and from their names. Every time
 * passes through units, which rounds to whole ticks and maps negative or non-finite values to
 * zero. clock then splits those ticks into hours, minutes, seconds and fraction. The text and
 * subtitle writers walk segments, RTTM walks turns, and the JSON writer combines speakers, turns,
 * segments and wordRecords, with times rounded by roundedToMilliseconds. cueText and field replace
 * characters that would end a cue or break a row.
 */
#include <Tervane/Transcript/TranscriptWriters.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace Tervane::TranscriptWriters {

namespace {

/// Non-negative whole units of `seconds` × `perSecond`, halves away from zero.
std::int64_t units(double seconds, double perSecond) {
    // NaN, infinities and negatives all map to 0, so no clock field is ever negative.
    if (!std::isfinite(seconds) || seconds <= 0) {
        return 0;
    }
    // Example: 1.2345 s at 1000 per second is 1234.5, which llround turns into 1235.
    return static_cast<std::int64_t>(std::llround(seconds * perSecond));
}

// Example: 3725.5 s at 10 per second is 37255 units, so whole is 3725 and fraction is 5, which
// gives 1 h, 2 min, 5 s, "01:02:05.5". Hours are not wrapped and may run past two digits.
std::string clock(std::int64_t fractionUnits, std::int64_t perSecond, int fractionDigits, char separator) {
    const std::int64_t wholeSeconds = fractionUnits / perSecond;
    const std::int64_t fraction = fractionUnits % perSecond;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%0*lld", static_cast<long long>(wholeSeconds / 3600),
                  static_cast<long long>(wholeSeconds / 60 % 60), static_cast<long long>(wholeSeconds % 60), separator,
                  fractionDigits, static_cast<long long>(fraction));
    return text;
}


std::string label(const std::optional<std::string>& speaker) {
    // Empty without a speaker, so lines carry no prefix when there was no diarization.
    return speaker ? *speaker + ": " : std::string();
}

/// Cue text never holds a blank line (it would end the cue) or, for WebVTT, markup.
std::string cueText(const std::string& text, bool escapeMarkup) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char character : text) {
        if (character == '\n' || character == '\r') {
            cleaned += ' ';
        } else if (escapeMarkup && character == '&') {
            cleaned += "&amp;";
        } else if (escapeMarkup && character == '<') {
            cleaned += "&lt;";
        } else if (escapeMarkup && character == '>') {
            cleaned += "&gt;";
        } else {
            cleaned += character;
        }
    }
    return cleaned;
}

/// One field of a tab-separated row: tabs and line breaks become spaces.
std::string field(const std::string& text) {
    std::string cleaned = text;
    std::replace_if(
        cleaned.begin(), cleaned.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return cleaned;
}

nlohmann::ordered_json optionalText(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const std::vector<TranscriptFormat>& allFormats() {
    // This order is also the order in which parse tries the names.
    static const std::vector<TranscriptFormat> formats = {TranscriptFormat::txt,  TranscriptFormat::json,
                                                          TranscriptFormat::srt,  TranscriptFormat::vtt,
                                                          TranscriptFormat::tsv,  TranscriptFormat::rttm,
                                                          TranscriptFormat::html};
    return formats;
}

std::string_view name(TranscriptFormat format) {
    switch (format) {
    case TranscriptFormat::txt: return "txt";
    case TranscriptFormat::json: return "json";
    case TranscriptFormat::srt: return "srt";
    case TranscriptFormat::vtt: return "vtt";
    case TranscriptFormat::tsv: return "tsv";
    case TranscriptFormat::rttm: return "rttm";
    case TranscriptFormat::html: return "html";
    }
    // Reached only for a value outside the listed enumerators.
    return "txt";
}

std::optional<TranscriptFormat> parse(std::string_view text) {
    for (const TranscriptFormat format : allFormats()) {
        // Exact, case-sensitive comparison; unknown text gives nullopt.
        if (name(format) == text) {
            return format;
        }
    }
    return std::nullopt;
}

std::string clockTenths(double seconds) {
    return clock(units(seconds, 10), 10, 1, '.');
}

std::string clockMilliseconds(double seconds, char separator) {
    return clock(units(seconds, 1000), 1000, 3, separator);
}

std::string text(const Transcript& transcript) {
    std::string out;
    for (const TranscriptSegment& segment : transcript.segments) {
        // With escaping off, cueText only flattens line breaks so that each segment stays on one
        // line.
        out += '[' + clockTenths(segment.start) + " -> " + clockTenths(segment.end) + "] " + label(segment.speaker) +
               cueText(segment.text, false) + '\n';
    }
    return out;
}

std::string plainText(const Transcript& transcript) {
    std::string fullText;
    for (const TranscriptSegment& segment : transcript.segments) {
        // Segment text already joins its words with single spaces, so this gives every word in
        // order, space-separated.
        fullText += (fullText.empty() ? "" : " ") + segment.text;
    }
    return fullText;
}

std::string json(const Transcript& transcript) {
    using Json = nlohmann::ordered_json;
    Json speakers = Json::array();
    for (const std::string& speaker : transcript.speakers) {
        double seconds = 0;
        for (const SpeakerTurn& turn : transcript.turns) {
            if (turn.speaker == speaker) {
                // Speech time sums this speaker's turns; a turn whose end is before its start adds
                // nothing.
                seconds += std::max(0.0, turn.end - turn.start);
            }
        }
        speakers.push_back(Json{{"id", speaker}, {"speechSeconds", roundedToMilliseconds(seconds)}});
    }
    Json turns = Json::array();
    for (const SpeakerTurn& turn : transcript.turns) {
        turns.push_back(Json{{"speaker", turn.speaker}, {"start", roundedToMilliseconds(turn.start)}, {"end", roundedToMilliseconds(turn.end)}});
    }
    Json segments = Json::array();
    for (std::size_t index = 0; index < transcript.segments.size(); ++index) {
        const TranscriptSegment& segment = transcript.segments[index];
        segments.push_back(Json{{"id", index},
                                {"speaker", optionalText(segment.speaker)},
                                {"start", roundedToMilliseconds(segment.start)},
                                {"end", roundedToMilliseconds(segment.end)},
                                {"text", segment.text},
                                {"firstWord", segment.firstWord},
                                {"wordCount", segment.wordCount}});
    }
    const Json document{{"text", plainText(transcript)},       {"duration", roundedToMilliseconds(transcript.duration)},
                        {"speakers", speakers},   {"turns", turns},
                        {"segments", segments},   {"words", wordRecords(transcript)}};
    // error_handler_t::replace substitutes invalid UTF-8 instead of letting dump throw, and
    // ensure_ascii false writes non-ASCII text as is; a newline ends the file.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

std::string srt(const Transcript& transcript) {
    std::string out;
    for (std::size_t index = 0; index < transcript.segments.size(); ++index) {
        const TranscriptSegment& segment = transcript.segments[index];
        // SubRip cues are numbered from 1 and separated by a blank line.
        if (index > 0) {
            out += '\n';
        }
        out += std::to_string(index + 1) + '\n' + clockMilliseconds(segment.start, ',') + " --> " +
               clockMilliseconds(segment.end, ',') + '\n' + label(segment.speaker) + cueText(segment.text, false) + '\n';
    }
    return out;
}

std::string vtt(const Transcript& transcript) {
    std::string out = "WEBVTT\n";
    for (const TranscriptSegment& segment : transcript.segments) {
        out += '\n' + clockMilliseconds(segment.start, '.') + " --> " + clockMilliseconds(segment.end, '.') + '\n';
        if (segment.speaker) {
            // The speaker name is escaped as well, because a '>' in it would close the voice tag
            // early.
            out += "<v " + cueText(*segment.speaker, true) + '>';
        }
        out += cueText(segment.text, true) + '\n';
    }
    return out;
}

std::string tsv(const Transcript& transcript) {
    std::string out = "start\tend\tspeaker\ttext\n";
    for (const TranscriptSegment& segment : transcript.segments) {
        // Times are whole milliseconds written as integers; a missing speaker leaves its field
        // empty.
        out += std::to_string(units(segment.start, 1000)) + '\t' + std::to_string(units(segment.end, 1000)) + '\t' +
               field(segment.speaker.value_or("")) + '\t' + field(segment.text) + '\n';
    }
    return out;
}

std::string rttm(const Transcript& transcript, std::string_view recordingId) {
    // RTTM fields are space-separated, so whitespace in the id becomes underscores; an empty id
    // becomes "audio".
    std::string id(recordingId.empty() ? "audio" : recordingId);
    std::replace_if(
        id.begin(), id.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }, '_');
    std::string out;
    for (const SpeakerTurn& turn : transcript.turns) {
        const double start = roundedToMilliseconds(turn.start);
        // The duration is the rounded end minus the rounded start, so start plus duration gives
        // back the rounded end; an end before the start gives 0.
        const double duration = std::max(0.0, roundedToMilliseconds(turn.end) - start);
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%.3f %.3f", start, duration);
        // Channel 1 and the <NA> columns fill the fixed RTTM SPEAKER line layout; field keeps line
        // breaks in the name from splitting the line.
        out += "SPEAKER " + id + " 1 " + numbers + " <NA> <NA> " + field(turn.speaker) + " <NA> <NA>\n";
    }
    return out;
}

double roundedToMilliseconds(double seconds) {
    // Three decimals, so the JSON does not carry float noise.
    return static_cast<double>(units(seconds, 1000)) / 1000.0;
}

nlohmann::ordered_json wordRecords(const Transcript& transcript) {
    using Json = nlohmann::ordered_json;
    Json words = Json::array();
    for (const TranscriptWord& word : transcript.words) {
        words.push_back(Json{{"word", word.text},
                             {"start", roundedToMilliseconds(word.start)},
                             {"end", roundedToMilliseconds(word.end)},
                             {"confidence", std::round(static_cast<double>(word.confidence) * 10000.0) / 10000.0},
                             {"speaker", optionalText(word.speaker)}});
    }
    return words;
}

}  // namespace Tervane::TranscriptWriters
