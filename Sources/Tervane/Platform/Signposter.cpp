/*
 * Keeps one process-wide sink in an atomic shared_ptr, beside a relaxed flag saying whether one is
 * installed. beginInterval checks the flag first, so with no sink it returns an inactive state
 * without touching the shared_ptr; otherwise it draws a fresh id and records a begin event.
 * endInterval records the matching end through whatever sink is installed at that moment, and
 * marks a repeated end with an error message.
 */
#include <Tervane/Platform/Signposter.hpp>

#include <atomic>

namespace Tervane {

namespace {

std::atomic<bool> sinkInstalled{false};
// Ids start at 1 because an id of 0 marks an interval begun with no sink, which endInterval
// ignores.
std::atomic<std::uint64_t> nextIntervalId{1};

std::atomic<std::shared_ptr<SignpostSink>>& sinkSlot() {
    static std::atomic<std::shared_ptr<SignpostSink>> slot;
    return slot;
}

}  // namespace

std::shared_ptr<SignpostSink> setSignpostSink(std::shared_ptr<SignpostSink> sink) {
    sinkInstalled.store(sink != nullptr, std::memory_order_relaxed);
    return sinkSlot().exchange(std::move(sink));
}

bool signpostSinkInstalled() noexcept { return sinkInstalled.load(std::memory_order_relaxed); }

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

SignpostIntervalState Signposter::beginInterval(std::string_view name, std::string_view message) const {
    SignpostIntervalState state;
    if (!sinkInstalled.load(std::memory_order_relaxed)) {
        return state;
    }
    const std::shared_ptr<SignpostSink> sink = sinkSlot().load();
    if (!sink) {
        return state;
    }
    state.id_ = nextIntervalId.fetch_add(1, std::memory_order_relaxed);
    state.name_ = name;
    sink->record(SignpostEvent{SignpostEvent::Kind::begin, state.id_, subsystem_, category_, name, message,
                               std::chrono::steady_clock::now()});
    return state;
}

void Signposter::endInterval(SignpostIntervalState& state, std::string_view message) const {
    if (!state.isActive()) {
        return;
    }
    // The state is marked ended even when no sink is installed now, so a later second end still
    // reports the repeat.
    const bool alreadyEnded = state.ended_;
    state.ended_ = true;
    const std::shared_ptr<SignpostSink> sink = sinkSlot().load();
    if (!sink) {
        return;
    }
    sink->record(SignpostEvent{SignpostEvent::Kind::end, state.id_, subsystem_, category_, state.name_,
                               alreadyEnded ? std::string_view("[Error] Interval already ended") : message,
                               std::chrono::steady_clock::now()});
}

}  // namespace Tervane
