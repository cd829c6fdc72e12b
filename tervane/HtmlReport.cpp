/*
 * Builds one HTML page from a transcript as a single string. escape and urlPath make text and the
 * audio path fit for markup, number and colour format CSS values, and render assembles the style,
 * one timeline lane per speaker, the transcript paragraphs and a small script. Each turn and
 * segment carries a data-start time in seconds that the script seeks to on click; segments also
 * carry data-end so the one being played is highlighted. Timeline positions are percentages of one
 * span computed up front, so all lanes share one scale.
 */
#include "HtmlReport.hpp"

#include <Tervane/Transcript/TranscriptWriters.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

namespace TervaneTool::HtmlReport {

namespace fs = std::filesystem;
using namespace Tervane;

namespace {

/// Percent-encodes a relative path for a URL, keeping its separators.
std::string urlPath(const std::string& path) {
    // Each byte outside the kept set becomes % and two upper-case hex digits, high nibble first: a
    // space (0x20) gives "%20", and multi-byte UTF-8 characters are encoded byte by byte.
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

std::string audioReference(const fs::path& audio, const fs::path& pageDirectory) {
    // The error code only keeps absolute from throwing; its value is not consulted, and the paths
    // are used as returned.
    std::error_code error;
    const fs::path absoluteAudio = fs::absolute(audio, error);
    const fs::path absolutePage = fs::absolute(pageDirectory, error);
    // A purely textual comparison: with the page in /a/b and the audio at /a/c/x.wav this gives
    // ../c/x.wav.
    fs::path relative = absoluteAudio.lexically_relative(absolutePage);
    // Empty means no relative path exists between the two, such as on different roots, so the
    // absolute path is linked instead.
    if (relative.empty()) {
        relative = absoluteAudio;
    }
    return urlPath(relative.generic_string());
}

std::string number(double value) {
    char text[32];
    // Three decimals, so 12.3456 becomes "12.346"; used for both CSS percentages and data-start
    // seconds.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

/// A colour per speaker that stays apart from its neighbours (golden-angle hues).
std::string colour(std::size_t index) {
    char text[32];
    // Indexes 0, 1, 2 and 3 give hues 0, 137, 274 and 51 (411 mod 360); %% prints a literal
    // percent sign.
    std::snprintf(text, sizeof text, "hsl(%d,60%%,55%%)", static_cast<int>((index * 137) % 360));
    return text;
}

}  // namespace

std::string escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string render(const Transcript& transcript, const fs::path& audio, const fs::path& pageDirectory) {
    // The span is the latest end among the duration, the turns and the segments, so nothing placed
    // on the timeline lies past 100%.
    double span = transcript.duration;
    for (const SpeakerTurn& turn : transcript.turns) {
        span = std::max(span, turn.end);
    }
    for (const TranscriptSegment& segment : transcript.segments) {
        span = std::max(span, segment.end);
    }
    // The one-millisecond floor keeps the division in percent away from zero for an empty
    // transcript.
    span = std::max(span, 0.001);
    // With a span of 200 s a turn at 50 s gives "25.000"; clamping keeps negative or overlong
    // values inside the track.
    const auto percent = [span](double seconds) { return number(std::clamp(seconds / span * 100.0, 0.0, 100.0)); };
    // The speaker's position in the list, which is also its lane index and so its lane colour; an
    // unlisted name yields speakers.size(), which still gives a hue.
    const auto speakerIndex = [&transcript](const std::string& speaker) {
        return static_cast<std::size_t>(
            std::find(transcript.speakers.begin(), transcript.speakers.end(), speaker) - transcript.speakers.begin());
    };

    std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>)" + escape(audio.filename().string()) + R"( - transcript</title>
<style>
body{font:15px/1.5 system-ui,sans-serif;margin:1.5em auto;max-width:60em;padding:0 1em;color:#222}
audio{width:100%}
#timeline{margin:1em 0;border:1px solid #ccc;border-radius:4px;padding:4px}
.lane{display:flex;align-items:center;height:22px}
.lane .name{width:4em;font-weight:bold}
.lane .track{position:relative;flex:1;height:16px;background:#f2f2f2}
.turn{position:absolute;top:0;height:100%;cursor:pointer;min-width:1px}
.segment{cursor:pointer;padding:2px 4px;border-radius:3px}
.segment:hover,.segment.playing{background:#fff3c4}
.time{color:#777;font-variant-numeric:tabular-nums}
.speaker{font-weight:bold}
</style></head><body>
<h1>)" + escape(audio.filename().string()) + R"(</h1>
<audio id="player" controls preload="metadata" src=")" + escape(audioReference(audio, pageDirectory)) + R"("></audio>
<div id="timeline">
)";
    // Each lane scans all turns for its own speaker, so turns whose speaker is not in the list are
    // not drawn.
    for (std::size_t index = 0; index < transcript.speakers.size(); ++index) {
        const std::string& speaker = transcript.speakers[index];
        page += R"(<div class="lane" data-speaker=")" + escape(speaker) + R"("><span class="name">)" + escape(speaker) +
                R"(</span><div class="track">)";
        for (const SpeakerTurn& turn : transcript.turns) {
            if (turn.speaker != speaker) {
                continue;
            }
            // A reversed turn gets zero width, which the .turn min-width still shows as a 1px
            // mark.
            page += R"(<span class="turn" data-start=")" + number(turn.start) + R"(" style="left:)" +
                    percent(turn.start) + "%;width:" + percent(std::max(0.0, turn.end - turn.start)) +
                    "%;background:" + colour(index) + R"(" title=")" + escape(speaker) + " " +
                    TranscriptWriters::clockTenths(turn.start) + " - " + TranscriptWriters::clockTenths(turn.end) +
                    R"("></span>)";
        }
        page += "</div></div>\n";
    }
    page += "</div>\n<div id=\"transcript\">\n";
    for (const TranscriptSegment& segment : transcript.segments) {
        page += R"(<p class="segment" data-start=")" + number(segment.start) + R"(" data-end=")" + number(segment.end) +
                R"("><span class="time">[)" + TranscriptWriters::clockTenths(segment.start) + " - " +
                TranscriptWriters::clockTenths(segment.end) + "]</span> ";
        if (segment.speaker) {
            page += R"(<span class="speaker" style="color:)" + colour(speakerIndex(*segment.speaker)) + R"(">)" +
                    escape(*segment.speaker) + ":</span> ";
        }
        page += R"(<span class="text">)" + escape(segment.text) + "</span></p>\n";
    }
    // Clicks are bound to every [data-start] element, turns and segments alike; a rejected play()
    // promise, as when the browser blocks playback, is swallowed.
    page += R"(</div>
<script>
const player = document.getElementById('player');
document.querySelectorAll('[data-start]').forEach(element => element.addEventListener('click', () => {
  player.currentTime = parseFloat(element.dataset.start);
  player.play().catch(() => {});
}));
const segments = Array.from(document.querySelectorAll('.segment'));
player.addEventListener('timeupdate', () => {
  const now = player.currentTime;
  segments.forEach(s => s.classList.toggle('playing', now >= parseFloat(s.dataset.start) && now < parseFloat(s.dataset.end)));
});
</script>
</body></html>
)";
    return page;
}

}  // namespace TervaneTool::HtmlReport
