#pragma once

#include <cstddef>

namespace Tervane::Testing {

/// While one exists, records the largest single `operator new` request of the program (any
/// thread). The offline test program replaces the global allocation functions for this, in
/// LargestAllocationProbe.cpp, so that a test can show that a large buffer is never copied.
class LargestAllocationProbe {
public:
    LargestAllocationProbe();
    ~LargestAllocationProbe();
    LargestAllocationProbe(const LargestAllocationProbe&) = delete;
    LargestAllocationProbe& operator=(const LargestAllocationProbe&) = delete;

    /// Bytes of the largest request since the probe was made.
    [[nodiscard]] std::size_t largest() const noexcept;
};

}  // namespace Tervane::Testing
