#pragma once

#include <Tervane/Transcript/Transcript.hpp>

#include <filesystem>
#include <string>

namespace TervaneTool::HtmlReport {

/// One self-contained page: a timeline with one lane per speaker, the transcript with speaker
/// labels and times, and an audio player that jumps to a segment or turn when it is clicked.
/// The audio is not embedded (an hour of it would be hundreds of megabytes of text): the
/// player refers to `audio` by its path relative to `pageDirectory`, where the page is saved.
[[nodiscard]] std::string render(const Tervane::Transcript& transcript, const std::filesystem::path& audio,
                                 const std::filesystem::path& pageDirectory);

/// `text` with &, <, >, " and ' escaped for HTML text and attribute values.
[[nodiscard]] std::string escape(const std::string& text);

}  // namespace TervaneTool::HtmlReport
