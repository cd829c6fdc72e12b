#include <Tervane/Shared/Date.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace Tervane;

TEST(Date, StoredSecondsReadBackWhateverTheirSize) {
    // Dates beyond the clock's range are clamped to it; near its lower end the shift to the
    // reference date must not overflow the clock's ticks.
    const double infinity = std::numeric_limits<double>::infinity();
    for (const double seconds : {-infinity, -1e300, -1e12, -1e10, -9e9, 0.0, 0.1, 100.5, 9e9, 1e12, 1e300, infinity}) {
        SCOPED_TRACE(seconds);
        const Date date = dateFromSecondsSinceReferenceDate(seconds);
        const double stored = secondsSinceReferenceDate(date);
        ASSERT_TRUE(std::isfinite(stored));
        EXPECT_EQ(std::signbit(stored), std::signbit(seconds));
        if (std::fabs(seconds) < 1e9) {
            EXPECT_NEAR(stored, seconds, 1e-6);
        }
        const double again = secondsSinceReferenceDate(dateFromSecondsSinceReferenceDate(stored));
        EXPECT_LE(std::fabs(again - stored), 1e-6 * std::fabs(stored));
    }
    // The clock's own lowest date, some 292 years before 1970.
    EXPECT_NEAR(secondsSinceReferenceDate(Date::min()), -9223372036.854776 - 978307200, 1e-3);
}

}  // namespace
