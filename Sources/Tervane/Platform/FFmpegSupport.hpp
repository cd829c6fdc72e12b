#pragma once

// Shared by the FFmpeg-backed audio types; not part of the library's interface.

#include <cstddef>
#include <string>

namespace Tervane::FFmpegSupport {

/// Routes FFmpeg's own log through `AppLogger` (category "FFmpeg", debug level; warnings and
/// errors only) so that FFmpeg never writes to the console. Call before any other FFmpeg call;
/// only the first call does anything.
void routeLogging();

/// Caps any single FFmpeg allocation at `maximumAllocation` bytes (FFmpeg's own cap is 2 GiB).
/// Demuxers size some buffers from lengths the file declares: a 111-byte WAV whose INFO chunk
/// claims 4 GB made the WAV reader zero 1.9 GB before it found the file too short. Real audio
/// never needs a block near the cap. Only the first call does anything.
void limitAllocations();

inline constexpr std::size_t maximumAllocation = std::size_t{256} << 20U;

/// The text of an FFmpeg error code: the system's own text for `errno` codes, FFmpeg's otherwise.
[[nodiscard]] std::string errorText(int errorCode);

/// The `errno` value an FFmpeg error code carries, or 0 when it is one of FFmpeg's own.
[[nodiscard]] int errorNumber(int errorCode) noexcept;

}  // namespace Tervane::FFmpegSupport
