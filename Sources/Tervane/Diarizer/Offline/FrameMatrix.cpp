/*
 * Fills a row-major float matrix. Constructors from nested rows size the width to the widest row
 * and copy each row into the start of its slot, leaving zeros after it.
 */
#include <Tervane/Diarizer/Offline/FrameMatrix.hpp>

#include <algorithm>

namespace Tervane {

namespace {

// Returns the longest row length, or 0 when there are no rows.
template <typename Rows>
std::size_t widest(const Rows& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.size());
    }
    return width;
}

}  // namespace

FrameMatrix::FrameMatrix(std::size_t rows, std::size_t columns)
    : rows_(rows), columns_(columns), values_(rows * columns, 0.0F) {}

FrameMatrix::FrameMatrix(const std::vector<std::vector<float>>& rows) : FrameMatrix(rows.size(), widest(rows)) {
    for (std::size_t f = 0; f < rows.size(); ++f) {
        std::ranges::copy(rows[f], (*this)[f].begin());
    }
}

FrameMatrix::FrameMatrix(std::initializer_list<std::initializer_list<float>> rows)
    : FrameMatrix(rows.size(), widest(rows)) {
    std::size_t f = 0;
    for (const auto& row : rows) {
        std::ranges::copy(row, (*this)[f++].begin());
    }
}

}  // namespace Tervane
