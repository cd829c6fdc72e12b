#pragma once

#include <Tervane/Platform/Signposter.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace Tervane {

/// A signpost sink that totals the intervals it sees by (category, name, message): how many
/// ended and the seconds they took. Installed by a program that wants to say where its time
/// went; every model prediction is such an interval, named after its bundle's folder.
class IntervalProfile final : public SignpostSink {
public:
    struct Entry {
        std::string category;
        std::string name;
        std::string message;  // the message the interval began with
        std::uint64_t calls = 0;
        double seconds = 0.0;
    };

    void record(const SignpostEvent& event) override;

    /// Totals so far, ordered by category, name and message. Intervals still open count not.
    [[nodiscard]] std::vector<Entry> entries() const;

    /// One line per entry: category, name, message, calls, seconds, milliseconds per call
    /// (tab-separated, after a header line).
    void write(std::ostream& out) const;

private:
    using Key = std::tuple<std::string, std::string, std::string>;
    struct Open {
        Key key;
        std::chrono::steady_clock::time_point begun;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Open> open_;
    std::map<Key, std::pair<std::uint64_t, double>> totals_;
};

}  // namespace Tervane
