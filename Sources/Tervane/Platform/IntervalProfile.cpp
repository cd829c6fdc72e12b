/*
 * Pairs each interval's begin and end events by interval id and adds the elapsed steady-clock time
 * to totals keyed by the begin event's category, name and message. Every method holds the one
 * mutex, so events from several threads and a concurrent report see consistent maps. write streams
 * from the copy that entries() returns, so the lock is not held while writing.
 */
#include <Tervane/Platform/IntervalProfile.hpp>

#include <cstdio>

namespace Tervane {

void IntervalProfile::record(const SignpostEvent& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == SignpostEvent::Kind::begin) {
        // A second begin with an id that is still open replaces the record and restarts its clock.
        open_[event.intervalId] = Open{Key(event.category, event.name, event.message), event.time};
        return;
    }
    const auto open = open_.find(event.intervalId);
    if (open == open_.end()) {
        return;  // begun before this sink was installed, or ended twice
    }
    auto& [calls, seconds] = totals_[open->second.key];
    calls += 1;
    seconds += std::chrono::duration<double>(event.time - open->second.begun).count();
    open_.erase(open);
}

std::vector<IntervalProfile::Entry> IntervalProfile::entries() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> result;
    result.reserve(totals_.size());
    for (const auto& [key, total] : totals_) {
        result.push_back(Entry{std::get<0>(key), std::get<1>(key), std::get<2>(key), total.first, total.second});
    }
    return result;
}

void IntervalProfile::write(std::ostream& out) const {
    out << "category\tname\tmessage\tcalls\tseconds\tms_per_call\n";
    for (const Entry& entry : entries()) {
        char numbers[64];
        // For example, 3 calls totalling 0.012 seconds print 0.012000 and 4.0000.
        std::snprintf(numbers, sizeof numbers, "%.6f\t%.4f", entry.seconds,
                      entry.calls == 0 ? 0.0 : 1000.0 * entry.seconds / static_cast<double>(entry.calls));
        out << entry.category << '\t' << entry.name << '\t' << entry.message << '\t' << entry.calls << '\t'
            << numbers << '\n';
    }
}

}  // namespace Tervane
