#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace Tervane {

/// Per-frame values of one segmentation window (frames × classes or frames × local speakers),
/// row-major in one buffer. A row per heap vector cost several times the values themselves
/// for rows this short; `matrix[f]` still reads like one.
class FrameMatrix {
public:
    FrameMatrix() = default;
    /// `rows` × `columns` zeros.
    FrameMatrix(std::size_t rows, std::size_t columns);
    /// From separate rows; rows shorter than the longest are padded with zeros, which every
    /// reader takes as no activity.
    FrameMatrix(const std::vector<std::vector<float>>& rows);  // NOLINT(google-explicit-constructor): a fixture's natural form
    FrameMatrix(std::initializer_list<std::initializer_list<float>> rows);

    /// Number of frames.
    [[nodiscard]] std::size_t size() const noexcept { return rows_; }
    [[nodiscard]] bool empty() const noexcept { return rows_ == 0; }
    /// Values per frame.
    [[nodiscard]] std::size_t columns() const noexcept { return columns_; }

    [[nodiscard]] std::span<float> operator[](std::size_t row) noexcept {
        return std::span<float>(values_).subspan(row * columns_, columns_);
    }
    [[nodiscard]] std::span<const float> operator[](std::size_t row) const noexcept {
        return std::span<const float>(values_).subspan(row * columns_, columns_);
    }
    /// Every value, frame after frame.
    [[nodiscard]] std::span<const float> values() const noexcept { return values_; }

    friend bool operator==(const FrameMatrix&, const FrameMatrix&) = default;

private:
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::vector<float> values_;
};

}  // namespace Tervane
