#pragma once

#include <Tervane/Transcript/Transcript.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tervane {

/// The readable and machine forms of a `Transcript`.
enum class TranscriptFormat { txt, json, srt, vtt, tsv, rttm, html };

namespace TranscriptWriters {

/// Every format, in the order `--format all` writes them.
[[nodiscard]] const std::vector<TranscriptFormat>& allFormats();
/// "txt", "json", ... (also the file extension).
[[nodiscard]] std::string_view name(TranscriptFormat format);
[[nodiscard]] std::optional<TranscriptFormat> parse(std::string_view name);

/// The segments' text joined by spaces, without times or speakers.
[[nodiscard]] std::string plainText(const Transcript& transcript);
/// One line per segment: "[00:01:02.5 -> 00:01:07.9] S2: text" (no label without speakers).
[[nodiscard]] std::string text(const Transcript& transcript);
/// {"text", "duration", "speakers", "turns", "segments", "words"}, indented by two spaces.
[[nodiscard]] std::string json(const Transcript& transcript);
/// SubRip cues, one per segment, "S2: " before the text when there are speakers.
[[nodiscard]] std::string srt(const Transcript& transcript);
/// WebVTT cues, one per segment, the speaker as a voice span ("<v S2>").
[[nodiscard]] std::string vtt(const Transcript& transcript);
/// "start\tend\tspeaker\ttext" rows, times in whole milliseconds.
[[nodiscard]] std::string tsv(const Transcript& transcript);
/// One SPEAKER line per diarizer turn; `recordingId` names the recording (no whitespace).
[[nodiscard]] std::string rttm(const Transcript& transcript, std::string_view recordingId);

/// "HH:MM:SS.d", seconds rounded to tenths; negative times count as 0.
[[nodiscard]] std::string clockTenths(double seconds);
/// "HH:MM:SS" + `separator` + "mmm", seconds rounded to milliseconds; negative times count as 0.
[[nodiscard]] std::string clockMilliseconds(double seconds, char separator);

/// Seconds rounded to whole milliseconds (halves away from zero, never negative), as the JSON
/// forms write times.
[[nodiscard]] double roundedToMilliseconds(double seconds);
/// The words as the JSON forms write them: word, start, end, confidence, speaker (or null).
[[nodiscard]] nlohmann::ordered_json wordRecords(const Transcript& transcript);

}  // namespace TranscriptWriters

}  // namespace Tervane
