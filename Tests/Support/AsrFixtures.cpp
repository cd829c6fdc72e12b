/*
 * Builds four small TorchScript-style model bundles (preprocessor, encoder, decoder, joint) plus a
 * vocabulary JSON, so ASR code can run end to end on scripted audio. Tokens are carried through
 * the audio itself: scriptedFrameValue packs a token, a duration index and a probability level
 * into one odd integer scaled by 2^20. scriptedAudio writes that value over each target frame's
 * 1280 samples, the preprocessor passes the first sample of every 160-sample hop through as a
 * "code" channel, and the encoder decodes the code from the first hop of each 8-hop frame. Frames
 * without a code become blank, except a loud frame that follows a quiet one, which becomes the
 * speech token. ObservedModel and observedAsrModels wrap loaded models to count and time
 * predictions and to watch preprocessor inputs.
 */
#include "Support/AsrFixtures.hpp"

#include <Tervane/Shared/ModelNames.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace Tervane::Testing {

namespace {

using Type = MLMultiArrayDataType;

// Builds a range-type shape constraint with one size range per dimension, in dimension order.
MLMultiArrayShapeConstraint ranges(std::vector<MLSizeRange> dimensions) {
    MLMultiArrayShapeConstraint constraint;
    constraint.type = MLMultiArrayShapeConstraintType::range;
    constraint.sizeRangeForDimension = std::move(dimensions);
    return constraint;
}

constexpr double codeScale = 1048576.0;  // 2^20
constexpr int tokenSpan = 8193;          // ids 0 to 8192

}  // namespace

FixtureModel asrPreprocessorFixture() {
    // Pads the signal to whole 160-sample hops and always adds one more hop: 240000 samples gives
    // 1501 hops, and 320 samples gives 3. Channel 0 of "mel" is the first sample of each hop;
    // channel 1 is the hop's mean square energy.
    return {.source = R"(
        def forward(self, audio_signal, audio_length):
            n = audio_signal.size(1)
            hops = n // 160 + 1
            padded = torch.zeros([1, hops * 160])
            padded[:, 0:n] = audio_signal
            samples = padded.reshape([hops, 160])
            code = samples[:, 0]
            energy = (samples * samples).mean(1)
            mel = torch.stack([code, energy], 0).reshape([1, 2, hops])
            length = audio_length.long() // 160 + 1
            return {"mel": mel, "mel_length": length.int()}
    )",
            .inputs = {{"audio_signal", Type::float32, {1, 240000}, ranges({{1, 1}, {1, -1}})},
                       {"audio_length", Type::int32, {1}}},
            .outputs = {{"mel", Type::float32, {1, 2, 1501}, ranges({{1, 1}, {2, 2}, {1, -1}})},
                        {"mel_length", Type::int32, {1}}}};
}

FixtureModel asrEncoderFixture(const AsrFixtureOptions& options) {
    // Groups 8 hops per frame, so 1501 hops give 188 frames. A frame is scripted when its first
    // hop, times 2^20, is a positive odd integer; its code is decoded back into token, duration
    // and probability. Token, duration and probability go to channels 0, 1 and 2 of a 1024-channel
    // output, which is transposed to time-major when the buffer says so.
    FixtureModel model{
        .source = R"(
        def forward(self, mel, mel_length):
            hops = mel.size(2)
            frames = (hops + 7) // 8
            padded = torch.zeros([2, frames * 8])
            padded[:, 0:hops] = mel[0]
            grouped = padded.reshape([2, frames, 8])
            code = grouped[0, :, 0].double() * 1048576.0
            energy = grouped[1].mean(1)
            scripted = (code > 0.0) & (code == torch.floor(code)) & (torch.remainder(code, 2.0) == 1.0)
            c = torch.floor((code - 1.0) / 2.0).long()
            token = torch.remainder(c, 8193)
            rest = torch.div(c, 8193, rounding_mode="floor")
            duration = torch.remainder(rest, 8)
            level = torch.clamp(torch.div(rest, 8, rounding_mode="floor"), 0, 3)
            probability = 1.0 - 0.25 * level.double()
            every = grouped[0].double() * 1048576.0
            coded = (every > 0.0) & (every == torch.floor(every)) & (torch.remainder(every, 2.0) == 1.0)
            untouched = coded.int().sum(1) == 0
            loud = ((energy > 0.001) & untouched).int()
            before = torch.cat([torch.zeros([1]).int(), loud[0:frames - 1]])
            onset = (loud - before) > 0
            blank = torch.full_like(token, int(self.blank[0]))
            speech = torch.full_like(token, int(self.speech[0]))
            one = torch.ones_like(token)
            unscripted = torch.where(onset, speech, blank)
            tokens = torch.where(scripted, token, unscripted)
            durations = torch.where(scripted, duration, one)
            probabilities = torch.where(scripted, probability, torch.ones_like(probability))
            encoder = torch.zeros([1, 1024, frames])
            encoder[0, 0, :] = tokens.float()
            encoder[0, 1, :] = durations.float()
            encoder[0, 2, :] = probabilities.float()
            if bool(self.timeMajor[0] > 0):
                encoder = encoder.transpose(1, 2).contiguous()
            length = (mel_length.long() + 7) // 8
            return {"encoder": encoder, "encoder_length": length.int()}
    )",
        .inputs = {{"mel", Type::float32, {1, 2, 1501}, ranges({{1, 1}, {2, 2}, {1, -1}})},
                   {"mel_length", Type::int32, {1}}},
        .outputs = {{"encoder", Type::float32, {1, 1024, 188}, ranges({{1, 1}, {1, -1}, {1, -1}})},
                    {"encoder_length", Type::int32, {1}}},
        .buffers = {{"blank", fixtureArray({1}, {double(options.blankId)}, Type::int32)},
                    {"speech", fixtureArray({1}, {double(fixtureSpeechToken)}, Type::int32)},
                    {"timeMajor", fixtureArray({1}, {options.encoderTimeMajor ? 1.0 : 0.0}, Type::int32)}}};
    // Renames the forward signature in place, so the source string must still hold that exact text
    // at this point.
    if (options.encoderDeclaresAudioLength) {
        // Declared, not read: an encoder may name an input the preprocessor does not hand on.
        model.source.replace(model.source.find("def forward(self, mel, mel_length):"),
                             std::string("def forward(self, mel, mel_length):").size(),
                             "def forward(self, mel, mel_length, audio_length):");
        // Added after the script edit so the declared inputs match the new signature.
        model.inputs.push_back({"audio_length", Type::int32, {1}});
    }
    return model;
}

FixtureModel asrDecoderFixture(const AsrFixtureOptions& options) {
    FixtureModel model{
        .source = R"(
        def forward(self, targets, target_length, h_in, c_in):
            decoder = torch.zeros([1, 640, 1])
            decoder[0, 0, 0] = targets[0, 0].float()
            decoder[0, 1, 0] = h_in[0, 0, 0] + 1.0
            h_out = h_in.clone()
            h_out[0, 0, 0] = h_in[0, 0, 0] + 1.0
            c_out = c_in.clone()
            c_out[0, 0, 0] = targets[0, 0].float()
            if bool(self.hiddenLast[0] > 0):
                decoder = decoder.reshape([1, 1, 640])
            return {"decoder": decoder, "h_out": h_out, "c_out": c_out}
    )",
        .inputs = {{"targets", Type::int32, {1, 1}},
                   {"target_length", Type::int32, {1}},
                   {"h_in", Type::float32, {2, 1, 640}},
                   {"c_in", Type::float32, {2, 1, 640}}},
        .outputs = {{"decoder", Type::float32, options.decoderHiddenLast ? MLShape{1, 1, 640} : MLShape{1, 640, 1}},
                    {"h_out", Type::float32, {2, 1, 640}},
                    {"c_out", Type::float32, {2, 1, 640}}},
        .buffers = {{"hiddenLast", fixtureArray({1}, {options.decoderHiddenLast ? 1.0 : 0.0}, Type::int32)}}};
    // When decoderHiddenLast is set, the declared output shape and the reshape in the script both
    // give [1,1,640], so they agree.
    return model;
}

FixtureModel asrJointFixture() {
    // Reads the encoder step's channels straight back out: channel 0 as the token, channel 2 as
    // the probability and channel 1 as the duration; the decoder step is ignored.
    return {.source = R"(
        def forward(self, encoder_step, decoder_step):
            return {"token_id": encoder_step[0, 0, 0].int().reshape([1, 1, 1]),
                    "token_prob": encoder_step[0, 2, 0].reshape([1, 1, 1]),
                    "duration": encoder_step[0, 1, 0].int().reshape([1, 1, 1])}
    )",
            .inputs = {{"encoder_step", Type::float32, {1, 1024, 1}}, {"decoder_step", Type::float32, {1, 640, 1}}},
            .outputs = {{"token_id", Type::int32, {1, 1, 1}},
                        {"token_prob", Type::float32, {1, 1, 1}},
                        {"duration", Type::int32, {1, 1, 1}}}};
}

nlohmann::json asrFixtureVocabulary() {
    // Keys are token ids as strings. Ids 1 to 9 hold fixed pieces and ids 10 to 999 hold generated
    // ones, such as id 10 giving "w10" after the prefix character.
    nlohmann::json vocabulary = nlohmann::json::object();
    const char* words[] = {"\u2581hel",   "lo",      "\u2581world", "\u2581the", "\u2581quick",
                           "\u2581brown", "\u2581fox", "\u2581jumps", "\u2581over"};
    for (int id = 1; id <= 9; ++id) {
        vocabulary[std::to_string(id)] = words[id - 1];
    }
    for (int id = 10; id < 1000; ++id) {
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    }
    vocabulary[std::to_string(fixtureSpeechToken)] = "\u2581[speech]";
    vocabulary["7883"] = ".";
    vocabulary["7948"] = ",";
    vocabulary["7952"] = "?";
    vocabulary["8191"] = "";
    return vocabulary;
}

void writeAsrFixtureModels(const std::filesystem::path& directory, const AsrFixtureOptions& options) {
    std::filesystem::create_directories(directory);
    writeFixtureBundle(directory, ModelNames::ASR::preprocessorFile, asrPreprocessorFixture());
    writeFixtureBundle(directory, ModelNames::ASR::encoderFile, asrEncoderFixture(options));
    writeFixtureBundle(directory, ModelNames::ASR::decoderFile, asrDecoderFixture(options));
    writeFixtureBundle(directory, ModelNames::ASR::jointFile, asrJointFixture());
    std::ofstream file(directory / ModelNames::ASR::vocabularyFile, std::ios::binary | std::ios::trunc);
    file << asrFixtureVocabulary().dump();
    // Checked after the write, so a failure to open and a failure to write both throw.
    if (!file) {
        throw std::runtime_error("could not write the fixture vocabulary in " + directory.string());
    }
}

// The ranges match the decoder: token 0 to 8192, duration index 0 to 7, probability level 0 to 3.
float scriptedFrameValue(int token, int durationIndex, int probabilityLevel) {
    if (token < 0 || token >= tokenSpan || durationIndex < 0 || durationIndex > 7 || probabilityLevel < 0 ||
        probabilityLevel > 3) {
        throw std::invalid_argument("scriptedFrameValue: no code for this frame");
    }
    // For example, token 5 with duration index 1 and level 0 gives code 5 + 8193*1 = 8198, so the
    // value is 16397 / 1048576. The largest code, 262175, gives 524351, which is below 2^24, so
    // every value fits a float exactly and stays below 0.5.
    const std::int64_t code = token + tokenSpan * (durationIndex + 8 * probabilityLevel);
    return static_cast<float>(static_cast<double>(2 * code + 1) / codeScale);
}

std::vector<float> scriptedAudio(std::size_t sampleCount, const std::vector<ScriptedToken>& tokens) {
    std::vector<float> samples(sampleCount, 0.0F);
    for (const ScriptedToken& token : tokens) {
        const float level = scriptedFrameValue(token.token, token.durationIndex, token.probabilityLevel);
        // One encoder frame is 8 hops of 160 samples, i.e. 1280 samples. Writes stop at
        // sampleCount, so a frame near the end is cut short rather than running past the buffer.
        const std::size_t begin = static_cast<std::size_t>(token.frame) * 1280;
        for (std::size_t index = begin; index < std::min(begin + 1280, sampleCount); ++index) {
            samples[index] = level;
        }
    }
    return samples;
}

std::vector<ScriptedToken> spokenScript(double seconds, double tokensPerSecond, const std::vector<int>& alphabet,
                                        int run, std::int64_t firstFrame) {
    std::vector<ScriptedToken> script;
    // 12.5 frames per second, which at 1280 samples per frame is 16000 samples per second.
    const auto frames = static_cast<std::int64_t>(seconds * 12.5);
    for (std::int64_t index = 0;; ++index) {
        // Token index i lands on frame firstFrame + floor(i * 12.5 / tokensPerSecond). With 2
        // seconds, 5 tokens per second and firstFrame 0 there are 25 frames, tokens fall on frames
        // 0, 2, 5, 7, … 22, and the eleventh would land on 25 and ends the script.
        const std::int64_t frame = firstFrame + static_cast<std::int64_t>(static_cast<double>(index) * 12.5 / tokensPerSecond);
        if (frame >= frames) {
            return script;
        }
        // Each alphabet id is used for `run` tokens in a row before moving to the next, wrapping
        // around the alphabet.
        const auto id = alphabet[static_cast<std::size_t>(index / run) % alphabet.size()];
        // Every spoken token uses duration index 1 and probability level 0, which the encoder
        // turns into probability 1.
        script.push_back({frame, id, 1, 0});
    }
}

std::vector<int> scriptedIds(const std::vector<ScriptedToken>& script) {
    std::vector<int> ids;
    for (const ScriptedToken& token : script) {
        ids.push_back(token.token);
    }
    return ids;
}

std::shared_ptr<MLMultiArray> scriptedEncoderOutput(std::int64_t frames, const std::vector<EncoderFrame>& scripted,
                                                    bool timeMajor, int blankId) {
    // Builds encoder output directly, skipping the models. The flat index is frame*1024+channel
    // when time-major and channel*frames+frame otherwise, matching the two layouts the encoder
    // fixture can emit.
    auto array = MLMultiArray::make(timeMajor ? MLShape{1, frames, 1024} : MLShape{1, 1024, frames}, Type::float32);
    const auto set = [&](std::int64_t frame, std::int64_t channel, double value) {
        array->setValue(timeMajor ? frame * 1024 + channel : channel * frames + frame, value);
    };
    // By default every frame is blank with duration 1 and probability 1, the same defaults the
    // encoder fixture uses for unscripted frames.
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        set(frame, 0, blankId);
        set(frame, 1, 1);
        set(frame, 2, 1);
    }
    // Scripted frames are written after the defaults, so they override them; a later entry for the
    // same frame wins.
    for (const EncoderFrame& frame : scripted) {
        set(frame.frame, 0, frame.token);
        set(frame.frame, 1, frame.durationIndex);
        set(frame.frame, 2, frame.probability);
    }
    return array;
}

}  // namespace Tervane::Testing

namespace Tervane::Testing {

ObservedModel::ObservedModel(std::shared_ptr<MLModel> model, Observer observer)
    : model_(std::move(model)), observer_(std::move(observer)) {}

std::shared_ptr<MLFeatureProvider> ObservedModel::prediction(const MLFeatureProvider& input,
                                                             const MLPredictionOptions& options) const {
    // The observer sees the input before the wrapped prediction runs, and is skipped when empty.
    if (observer_) {
        observer_(input);
    }
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<MLFeatureProvider> result = model_->prediction(input, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nanoseconds and call count accumulate over the wrapper's lifetime, so callers can derive a
    // mean time per prediction.
    predictionNanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    ++predictionCount_;
    return result;
}

AsrModels observedAsrModels(const AsrModels& models, std::vector<std::shared_ptr<ObservedModel>>* observed,
                            const ObservedModel::Observer& preprocessorObserver) {
    // Works on a copy, so the caller's models are left unwrapped.
    AsrModels wrapped = models;
    const auto wrap = [&](std::shared_ptr<MLModel>& model, ObservedModel::Observer observer) {
        // The wrapper takes the original pointer before `model` is overwritten on the next line,
        // so it wraps the real model, not itself.
        auto observedModel = std::make_shared<ObservedModel>(model, std::move(observer));
        if (observed != nullptr) {
            observed->push_back(observedModel);
        }
        model = observedModel;
    };
    // Only the preprocessor gets an observer; the wrappers are appended to `observed` in the order
    // preprocessor, encoder, decoder, joint.
    wrap(wrapped.preprocessor, preprocessorObserver);
    wrap(wrapped.encoder, {});
    wrap(wrapped.decoder, {});
    wrap(wrapped.joint, {});
    return wrapped;
}

}  // namespace Tervane::Testing
