#pragma once

#include <Tervane/Platform/Error.hpp>

#include <string>

namespace Tervane {

/// Why `AVAudioConverter::convert` answered `error`. The description is
/// "audio conversion failed: " + the reason.
class AVAudioConverterError final : public Error {
public:
    enum class Kind {
        /// The output buffer, or a buffer the input block supplied, is not in the converter's format.
        formatMismatch,
        /// The input block answered `haveData` without a buffer.
        missingInputBuffer,
        /// The resampler failed (out of memory, for example).
        conversionFailed,
    };

    AVAudioConverterError(Kind kind, const std::string& reason)
        : Error("audio conversion failed: " + reason), kind_(kind), reason_(reason) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// What went wrong, without the lead-in of the description.
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    Kind kind_;
    std::string reason_;
};

/// What a converter's `error` says, for a message that already opens with "Audio conversion
/// failed: ": a platform converter error gives its reason alone, so the lead-in is said once.
[[nodiscard]] inline std::string conversionFailureDetail(const Error& error) {
    const auto* converterError = dynamic_cast<const AVAudioConverterError*>(&error);
    return converterError != nullptr ? converterError->reason() : error.description();
}

}  // namespace Tervane
