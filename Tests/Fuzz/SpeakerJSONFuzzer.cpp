// Arbitrary bytes as a stored speaker (its JSON form). What decodes must encode again and
// read back as the same speaker.
#include "FuzzSupport.hpp"

#include <Tervane/Diarizer/Online/Speaker.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

/// Stored dates are seconds in a double and come back through the clock's ticks; they agree
/// to well under a microsecond, relative to their size.
bool sameDate(Tervane::Date a, Tervane::Date b) {
    const double x = Tervane::secondsSinceReferenceDate(a);
    const double y = Tervane::secondsSinceReferenceDate(b);
    return std::fabs(x - y) <= 1e-6 + 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
}

void requireSame(const Tervane::Speaker& a, const Tervane::Speaker& b) {
    using Tervane::Fuzzing::require;
    require(a.id() == b.id() && a.name() == b.name(), "id and name survive a round trip");
    require(a.currentEmbedding() == b.currentEmbedding(), "the embedding survives a round trip");
    require(a.duration() == b.duration(), "the duration survives a round trip");
    require(a.updateCount() == b.updateCount() && a.isPermanent() == b.isPermanent(),
            "the count and the permanence survive a round trip");
    require(sameDate(a.createdAt(), b.createdAt()) && sameDate(a.updatedAt(), b.updatedAt()),
            "the dates survive a round trip");
    const std::vector<Tervane::RawEmbedding> first = a.rawEmbeddings();
    const std::vector<Tervane::RawEmbedding> second = b.rawEmbeddings();
    require(first.size() == second.size(), "the history survives a round trip");
    for (std::size_t i = 0; i < first.size(); ++i) {
        require(first[i].segmentId == second[i].segmentId && first[i].embedding == second[i].embedding &&
                    sameDate(first[i].timestamp, second[i].timestamp),
                "each history entry survives a round trip");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json document = nlohmann::json::parse(Tervane::Fuzzing::text(data, size), nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    std::shared_ptr<Tervane::Speaker> speaker;
    try {
        speaker = Tervane::Speaker::fromJSON(document);
    } catch (const nlohmann::json::exception&) {
        return 0;  // missing keys, wrong types, values out of range: the documented refusals
    }
    // A speaker that was read must be writable: the database saves every speaker it holds.
    nlohmann::json encoded;
    try {
        encoded = speaker->toJSON();
    } catch (const nlohmann::json::exception& error) {
        Tervane::Fuzzing::violated(std::string("a speaker that decoded does not encode: ") + error.what());
    }
    const std::shared_ptr<Tervane::Speaker> again = Tervane::Speaker::fromJSON(nlohmann::json::parse(encoded.dump()));
    requireSame(*speaker, *again);
    return 0;
}
