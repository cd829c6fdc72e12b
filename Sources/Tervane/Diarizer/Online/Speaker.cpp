/*
 * Keeps one speaker's profile for online diarization: a unit-length main embedding, a capped
 * history of per-segment embeddings, accumulated speech time, dates and an update count, all held
 * in one State guarded by a per-speaker mutex. Public operations take the lock once and call the
 * Locked helpers, which add or remove history entries and recompute the main embedding as the
 * history mean. updateMainEmbedding then blends the new vector on top of that mean. JSON encoding
 * and decoding go through helpers that refuse non-finite or out-of-range numbers instead of
 * writing null or wrapping. SendableSpeaker copies a speaker's fields under a numeric id.
 */
#include <Tervane/Diarizer/Online/Speaker.hpp>

#include <Tervane/Diarizer/Offline/VDSPOperations.hpp>
#include <Tervane/Diarizer/Online/SpeakerUtilities.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Shared/AppLogger.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace Tervane {

namespace {

// Embeddings with this little energy carry no speaker information and are not learnt from.
constexpr float minimumEnergy = 0.01F;

Date now() { return std::chrono::system_clock::now(); }

const AppLogger& logger() {
    static const AppLogger instance("Speaker");
    return instance;
}

/// Whether a speaker may learn from `embedding`. Weak input is routine and ignored silently;
/// NaN or infinity would poison every later distance, so it is refused with a log line.
bool learnable(std::span<const float> embedding) {
    if (!std::ranges::all_of(embedding, [](float value) { return std::isfinite(value); })) {
        logger().error("Ignoring embedding that contains NaN or Inf");
        return false;
    }
    return VectorRoutines::svesq(embedding) > minimumEnergy;
}

/// The double that prints as the float's shortest text, so stored files read "0.1", not
/// "0.10000000149011612", and read back as the same float.
double jsonNumber(float value, const char* what) {
    if (!std::isfinite(value)) {
        throw nlohmann::json::other_error::create(
            599, std::string(what) + " holds a value that is not a finite number", nullptr);
    }
    // Thirty-two characters hold any float's shortest decimal form, which to_chars picks so that
    // it reads back as the same float; for 0.1F that text is 0.1, which parses to the double 0.1
    // rather than the float's exact binary value.
    char text[32];
    const auto printed = std::to_chars(std::begin(text), std::end(text), value);
    double widened = value;
    // Should parsing fail, widened keeps the plainly widened float it was initialised with.
    std::from_chars(std::begin(text), printed.ptr, widened);
    return widened;
}

nlohmann::json jsonNumbers(const std::vector<float>& values, const char* what) {
    nlohmann::json array = nlohmann::json::array();
    array.get_ref<nlohmann::json::array_t&>().reserve(values.size());
    for (const float value : values) {
        array.push_back(jsonNumber(value, what));
    }
    return array;
}

/// A JSON number as a float. One beyond the float range would turn into infinity (JSON itself
/// cannot hold NaN or infinity), which could not be written back, so it is refused like one.
float floatFromNumber(double number, const char* what) {
    // Halfway between the largest float and 2^128: anything from here on rounds to infinity.
    constexpr double roundsToInfinity = 0x1.ffffffp+127;
    // Written as a negated less-than so that a NaN, whose comparisons are all false, is refused
    // too; 3.5e38 throws, while 3.4028235e38 passes and stays the largest float.
    if (!(std::fabs(number) < roundsToInfinity)) {
        throw nlohmann::json::other_error::create(599, std::string(what) + " holds a value beyond the float range",
                                                  nullptr);
    }
    return static_cast<float>(number);
}

std::vector<float> floatsFromJSON(const nlohmann::json& json, const char* what) {
    // A value that is not an array of numbers throws the library's type error here, before any
    // range check.
    const std::vector<double> numbers = json.get<std::vector<double>>();
    std::vector<float> values;
    values.reserve(numbers.size());
    for (const double number : numbers) {
        values.push_back(floatFromNumber(number, what));
    }
    return values;
}

/// A JSON value as an int the way the parser converts it (a fraction is truncated), except that
/// a number beyond the int range is refused: the parser would wrap it, or for a fraction leave
/// the result undefined.
int intFromJSON(const nlohmann::json& json, const char* what) {
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    bool fits = true;  // not a number: the parser's own rules and errors
    if (json.is_number_unsigned()) {
        fits = json.get<std::uint64_t>() <= std::uint64_t{highest};
    } else if (json.is_number_integer()) {
        fits = json.get<std::int64_t>() >= lowest && json.get<std::int64_t>() <= highest;
    } else if (json.is_number_float()) {
        // The bounds are exclusive and lie one beyond each limit, so any fraction that truncates
        // into range passes: 2147483647.9 becomes 2147483647, while 2147483648.0 is refused.
        fits = json.get<double>() > lowest - 1.0 && json.get<double>() < highest + 1.0;
    }
    if (!fits) {
        throw nlohmann::json::other_error::create(599, std::string(what) + " holds a value beyond the int range",
                                                  nullptr);
    }
    return json.get<int>();
}

UUID uuidFromJSON(const nlohmann::json& json) {
    // get_ref throws the library's type error when the value is not a string.
    const std::optional<UUID> uuid = UUID::fromString(json.get_ref<const std::string&>());
    if (!uuid) {
        throw nlohmann::json::other_error::create(599, "segmentId is not a UUID: " + json.dump(), nullptr);
    }
    return *uuid;
}

}  // namespace

// MARK: - RawEmbedding

RawEmbedding::RawEmbedding(UUID segmentId_, const std::vector<float>& embedding_, Date timestamp_)
    : segmentId(segmentId_), embedding(VDSPOperations::l2Normalize(embedding_)), timestamp(timestamp_) {}

void to_json(nlohmann::json& json, const RawEmbedding& embedding) {
    json = nlohmann::json::object();
    json["segmentId"] = embedding.segmentId.uuidString();
    json["embedding"] = jsonNumbers(embedding.embedding, "embedding");
    json["timestamp"] = secondsSinceReferenceDate(embedding.timestamp);
}

// MARK: - Speaker

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<Date> createdAt,
                 std::optional<Date> updatedAt, bool isPermanent)
    : id_(id ? std::move(*id) : UUID::random().uuidString()) {
    // Read once so that, when both dates are absent, createdAt and updatedAt are the same instant.
    const Date created = now();
    // Uses id_ rather than id, because id has already been moved into the member.
    state_.name = name ? std::move(*name) : id_;
    state_.currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    state_.duration = duration;
    state_.createdAt = createdAt.value_or(created);
    state_.updatedAt = updatedAt.value_or(created);
    state_.isPermanent = isPermanent;
}

// Copies the whole state under one lock, so the caller sees every field from the same moment.
Speaker::State Speaker::snapshot() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

// Each accessor locks for a single field copy, so reading two fields takes two locks and another
// thread may change the speaker in between; SendableSpeaker's constructor reads this way too.
std::string Speaker::name() const { return read(&State::name); }
void Speaker::setName(std::string name) { write(&State::name, std::move(name)); }

std::vector<float> Speaker::currentEmbedding() const { return read(&State::currentEmbedding); }
void Speaker::setCurrentEmbedding(std::vector<float> embedding) { write(&State::currentEmbedding, std::move(embedding)); }

float Speaker::cosineDistanceTo(std::span<const float> embedding) const {
    const std::lock_guard lock(mutex_);
    // The lock stays held for the whole computation, so the main embedding is read in place
    // instead of being copied out.
    return SpeakerUtilities::cosineDistance(embedding, state_.currentEmbedding);
}

float Speaker::duration() const { return read(&State::duration); }
void Speaker::setDuration(float duration) { write(&State::duration, duration); }

Date Speaker::createdAt() const { return read(&State::createdAt); }
void Speaker::setCreatedAt(Date date) { write(&State::createdAt, date); }

Date Speaker::updatedAt() const { return read(&State::updatedAt); }
void Speaker::setUpdatedAt(Date date) { write(&State::updatedAt, date); }

int Speaker::updateCount() const { return read(&State::updateCount); }
void Speaker::setUpdateCount(int count) { write(&State::updateCount, count); }

std::vector<RawEmbedding> Speaker::rawEmbeddings() const { return read(&State::rawEmbeddings); }
void Speaker::setRawEmbeddings(std::vector<RawEmbedding> embeddings) { write(&State::rawEmbeddings, std::move(embeddings)); }

bool Speaker::isPermanent() const { return read(&State::isPermanent); }
void Speaker::setPermanent(bool permanent) { write(&State::isPermanent, permanent); }

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, UUID segmentId, float alpha) {
    // Checked before anything else, so a refused vector also leaves duration, updatedAt and
    // updateCount untouched.
    if (!learnable(embedding)) {
        return;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const std::lock_guard lock(mutex_);
    // Adding the history entry recomputes the main embedding as the history mean, which the blend
    // below then moves towards the new vector.
    addRawEmbeddingLocked(RawEmbedding(segmentId, normalized, now()));
    // The moving average goes on top of the history mean just computed.
    std::vector<float>& current = state_.currentEmbedding;
    // A main embedding of another length keeps the mean unblended, while duration and count still
    // grow. With alpha 0.9, a mean of [1, 0] and a new [0, 1] blend to [0.9, 0.1], which
    // normalises to about [0.994, 0.110].
    if (current.size() == normalized.size()) {
        for (std::size_t i = 0; i < current.size(); ++i) {
            current[i] = alpha * current[i] + (1 - alpha) * normalized[i];
        }
        current = VDSPOperations::l2Normalize(current);
    }
    state_.duration += duration;
    state_.updatedAt = now();
    state_.updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& embedding) {
    const std::lock_guard lock(mutex_);
    addRawEmbeddingLocked(embedding);
}

void Speaker::addRawEmbeddingLocked(const RawEmbedding& embedding) {
    if (!learnable(embedding.embedding)) {
        return;
    }
    std::vector<RawEmbedding>& history = state_.rawEmbeddings;
    // Only the single oldest entry at the front is dropped, so a full history of 50 stays at 50.
    if (history.size() >= maxRawEmbeddings) {
        history.erase(history.begin());
    }
    history.push_back(embedding);
    recalculateMainEmbeddingLocked();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(UUID segmentId) {
    const std::lock_guard lock(mutex_);
    std::vector<RawEmbedding>& history = state_.rawEmbeddings;
    const auto found = std::ranges::find(history, segmentId, &RawEmbedding::segmentId);
    if (found == history.end()) {
        return std::nullopt;
    }
    // Copied out before erase, because erase invalidates the iterator.
    RawEmbedding removed = *found;
    history.erase(found);
    recalculateMainEmbeddingLocked();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    const std::lock_guard lock(mutex_);
    recalculateMainEmbeddingLocked();
}

void Speaker::recalculateMainEmbeddingLocked() {
    // When averageEmbeddings gives no result, the main embedding and updatedAt stay as they were.
    if (std::optional<std::vector<float>> mean = SpeakerUtilities::averageEmbeddings(state_.rawEmbeddings)) {
        state_.currentEmbedding = std::move(*mean);
        state_.updatedAt = now();
    }
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Read the other speaker first, so merging never holds two speakers' locks at once (and a
    // speaker merged with itself cannot deadlock).
    const State incoming = other.snapshot();
    const std::lock_guard lock(mutex_);
    std::vector<RawEmbedding>& history = state_.rawEmbeddings;
    history.insert(history.end(), incoming.rawEmbeddings.begin(), incoming.rawEmbeddings.end());
    // The incoming entries go after this speaker's own, then keepNewest trims the combined history
    // to at most 50.
    SpeakerUtilities::keepNewest(history, maxRawEmbeddings);
    state_.duration += incoming.duration;
    if (keepName) {
        state_.name = *keepName;
    }
    recalculateMainEmbeddingLocked();
    // Set here as well, because the recomputation only touches updatedAt when a mean exists.
    state_.updatedAt = now();
    // Counts add up, so merging speakers with 3 and 4 updates gives 7.
    state_.updateCount += incoming.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

nlohmann::json Speaker::toJSON() const {
    // One snapshot, so the encoded fields come from a single moment even while other threads
    // update the speaker.
    const State state = snapshot();
    nlohmann::json json = nlohmann::json::object();
    json["id"] = id_;
    json["name"] = state.name;
    json["currentEmbedding"] = jsonNumbers(state.currentEmbedding, "currentEmbedding");
    json["duration"] = jsonNumber(state.duration, "duration");
    json["createdAt"] = secondsSinceReferenceDate(state.createdAt);
    json["updatedAt"] = secondsSinceReferenceDate(state.updatedAt);
    json["updateCount"] = state.updateCount;
    // Each entry goes through RawEmbedding's serializer, which refuses non-finite values.
    json["rawEmbeddings"] = state.rawEmbeddings;
    json["isPermanent"] = state.isPermanent;
    return json;
}

std::shared_ptr<Speaker> Speaker::fromJSON(const nlohmann::json& json) {
    State state;
    std::string id = json.at("id").get<std::string>();
    state.name = json.at("name").get<std::string>();
    state.currentEmbedding = floatsFromJSON(json.at("currentEmbedding"), "currentEmbedding");
    state.duration = floatFromNumber(json.at("duration").get<double>(), "duration");
    state.createdAt = dateFromSecondsSinceReferenceDate(json.at("createdAt").get<double>());
    state.updatedAt = dateFromSecondsSinceReferenceDate(json.at("updatedAt").get<double>());
    state.updateCount = intFromJSON(json.at("updateCount"), "updateCount");
    state.rawEmbeddings = json.at("rawEmbeddings").get<std::vector<RawEmbedding>>();
    state.isPermanent = json.at("isPermanent").get<bool>();
    // The private constructor keeps the decoded values as they are, including updateCount and any
    // unnormalised embedding; make_shared cannot reach that constructor, hence the plain new.
    return std::shared_ptr<Speaker>(new Speaker(std::move(id), std::move(state)));
}

void to_json(nlohmann::json& json, const Speaker& speaker) { json = speaker.toJSON(); }

// MARK: - SendableSpeaker

namespace {

std::int64_t sendableId(const std::string& id) {
    if (const std::optional<std::int64_t> number = parseSpeakerNumber(id)) {
        return *number;
    }
    // std::hash results may differ between runs, so an id made this way only identifies a speaker
    // within one process.
    const auto hash = static_cast<std::int64_t>(std::hash<std::string>{}(id));
    // The absolute value, without the overflow of the most negative hash.
    return hash == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                            : (hash < 0 ? -hash : hash);
}

}  // namespace

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id_(sendableId(speaker.id())),
      name_(speaker.name()),
      duration_(speaker.duration()),
      mainEmbedding_(speaker.currentEmbedding()),
      createdAt_(speaker.createdAt()),
      updatedAt_(speaker.updatedAt()) {}

// An empty name with id 42 gives Speaker #42.
std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

std::optional<std::int64_t> parseSpeakerNumber(std::string_view text) noexcept {
    // from_chars accepts a leading minus but not a plus, so a plus is stripped here; a minus right
    // after it is refused, so +-5 is not read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text (including a lone plus), an overflow, or trailing characters as in 12a all give
    // no number.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace Tervane

Tervane::RawEmbedding nlohmann::adl_serializer<Tervane::RawEmbedding>::from_json(const nlohmann::json& json) {
    // Built with an empty vector, after which the stored floats are assigned directly, so the
    // constructor's normalisation never touches them.
    Tervane::RawEmbedding embedding(Tervane::uuidFromJSON(json.at("segmentId")), {},
                                    Tervane::dateFromSecondsSinceReferenceDate(json.at("timestamp").get<double>()));
    embedding.embedding = Tervane::floatsFromJSON(json.at("embedding"), "embedding");
    return embedding;
}
