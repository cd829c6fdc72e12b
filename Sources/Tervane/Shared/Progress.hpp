#pragma once

#include <cstdint>
#include <functional>

namespace Tervane {

/// Told how much of a long operation is done: `completed` of `total` units (recognition
/// chunks, diarization windows). Called on whichever thread does the work, so it must be
/// quick and thread-safe; an empty handler costs nothing.
using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t total)>;

}  // namespace Tervane
