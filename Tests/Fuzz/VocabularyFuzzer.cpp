// Arbitrary bytes as the recognition vocabulary file.
#include "FuzzSupport.hpp"

#include <Tervane/ASR/AsrModels.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace {

/// The id a member name spells (an optional sign, then decimal digits that fit 64 bits),
/// worked out independently of the library.
std::optional<std::int64_t> spelledId(const std::string& name) {
    // This is the index where the digits start: 1 after a leading sign, otherwise 0.
    const std::size_t digits = !name.empty() && (name[0] == '+' || name[0] == '-') ? 1 : 0;
    // This refuses an empty name, a lone sign such as "-", and any non-digit such as "12a", so
    // stoll never sees leading spaces or trailing text.
    if (name.size() == digits || !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        // A value beyond 64 bits, such as "9223372036854775808", makes stoll throw out_of_range,
        // which is caught below and gives no id.
        const long long value = std::stoll(name, &used, 10);
        return used == name.size() ? std::optional<std::int64_t>(value) : std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Tervane::Fuzzing::require;
    const std::string_view text = Tervane::Fuzzing::text(data, size);
    Tervane::AsrVocabulary vocabulary;
    try {
        // Only the JSON parser's errors count as a refusal; any other exception ends the run.
        vocabulary = Tervane::AsrModels::vocabularyFromJSON(text);
    } catch (const nlohmann::json::exception&) {
        return 0;  // not JSON: the loader passes the parser's error on
    }
    const nlohmann::json document = nlohmann::json::parse(text);
    // An empty object counts as all strings, because all_of over no members is true.
    const bool allStrings = document.is_object() && std::all_of(document.begin(), document.end(),
                                                                [](const nlohmann::json& v) { return v.is_string(); });
    if (!allStrings) {
        // Any other JSON, such as an array or an object with a number value, must give an empty
        // vocabulary.
        require(vocabulary.empty(), "only an object of strings gives a vocabulary");
        return 0;
    }
    std::size_t spelled = 0;
    for (const auto& [name, value] : document.items()) {
        if (const std::optional<std::int64_t> id = spelledId(name)) {
            ++spelled;
            // Distinct names can spell the same id: "1", "+1" and "01" all give 1.
            require(vocabulary.contains(*id), "every member named by an id is kept");
        }
    }
    // This is an upper bound, not an equality, because of names that spell the same id: "1" and
    // "01" count as 2 while the vocabulary holds one entry.
    require(vocabulary.size() <= spelled, "nothing is kept that no member names");
    return 0;
}
