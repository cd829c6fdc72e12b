#include <Tervane/Shared/Date.hpp>

#include <cmath>

namespace Tervane {

namespace {

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr std::chrono::seconds referenceDateSinceEpoch{978307200};

}  // namespace

double secondsSinceReferenceDate(Date date) noexcept {
    using Ticks = Date::duration;
    constexpr Ticks reference = referenceDateSinceEpoch;
    const Ticks sinceEpoch = date.time_since_epoch();
    // Shifted in ticks the difference is exact, but within one reference of the clock's lowest
    // tick it would overflow (a stored date centuries back reads as one near that end).
    if (sinceEpoch >= Ticks::min() + reference) {
        return std::chrono::duration<double>(sinceEpoch - reference).count();
    }
    return std::chrono::duration<double>(sinceEpoch).count() - std::chrono::duration<double>(reference).count();
}

Date dateFromSecondsSinceReferenceDate(double seconds) noexcept {
    using Ticks = Date::duration;
    const double reference = std::chrono::duration<double>(referenceDateSinceEpoch).count();
    double sinceEpoch = std::isnan(seconds) ? reference : reference + seconds;
    // Keep well inside the tick range so the conversion below cannot overflow.
    const double limit = std::chrono::duration<double>(Ticks::max()).count() * 0.99;
    sinceEpoch = std::fmax(-limit, std::fmin(limit, sinceEpoch));
    return Date(std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(sinceEpoch)));
}

}  // namespace Tervane
