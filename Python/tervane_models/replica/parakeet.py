"""``replica parakeet --version v2|v3 --size full|tiny [--bias-tokens IDS] OUT.nemo``

Writes a random-weight Parakeet TDT checkpoint in the published ``.nemo`` layout: an
uncompressed tar holding ``model_config.yaml`` (no interpolations), ``model_weights.ckpt`` (a
plain state dict) and the tokenizer's three files under uuid-prefixed names, with a fixed seed.

``full`` has the published dimensions (about 600 M parameters, a 1024- or 8192-piece
tokenizer). ``tiny`` keeps every width the library reads (1024-wide encoder frames, the 640-wide
two-layer prediction network) and shrinks the rest: two layers, small feed-forward, subsampling
and joint widths, a 128-piece tokenizer.

``--bias-tokens`` rewires the prediction network and joint so that decoding emits exactly the
given tokens, whatever the audio: the prediction network passes the last token through as a
one-hot slot, and the joint maps slot j to the (j+1)-th token and its duration, the last slot to
blank with the longest duration.

``--speech-rate TOKENS`` keeps the random weights but biases the joint so that decoding runs at
about the pace of a trained model on speech instead of a token at nearly every step (random
logits almost never pick the blank among 8193): every decision advances two frames (duration
index 2) and the blank wins often enough that about TOKENS tokens are emitted per second, so a
benchmark calls the prediction network and joint as often as real speech makes it.
"""

from __future__ import annotations

import argparse
import io
import math
import os
import random
import sys
import tarfile
import tempfile
import time
import uuid
from dataclasses import replace
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch
import yaml
from torch import Tensor

from tervane_models.architectures.parakeet import ParakeetConfig, ParakeetTDT
from tervane_models.errors import ModelToolError

SEED = 20250917
SIZES: Dict[str, ParakeetConfig] = {
    "full": ParakeetConfig(),
    "tiny": ParakeetConfig(n_layers=2, ff_expansion=0.25, subsampling_channels=16, joint_hidden=64,
                           vocab_size=128),
}
VOCABULARY = {"v2": 1024, "v3": 8192}
# Where the published 8192-piece tokenizer keeps the sentence ends.
SENTENCE_END_IDS = {".": 7883, "!": 7948, "?": 7952}
DEFAULT_DURATION_INDEX = 2


def slaney_mel_filterbank(sample_rate: int, n_fft: int, n_mels: int, fmin: float = 0.0,
                          fmax: float | None = None) -> np.ndarray:
    """Triangular filters on the Slaney mel scale, each normalised to unit area: [n_mels, n_fft/2+1]."""
    fmax = sample_rate / 2 if fmax is None else fmax

    def to_mel(hz):
        hz = np.asarray(hz, dtype=np.float64)
        linear = hz / (200.0 / 3)
        log_part = 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / (math.log(6.4) / 27.0)
        return np.where(hz >= 1000.0, log_part, linear)

    def to_hz(mel):
        mel = np.asarray(mel, dtype=np.float64)
        linear = mel * (200.0 / 3)
        log_part = 1000.0 * np.exp((math.log(6.4) / 27.0) * (mel - 15.0))
        return np.where(mel >= 15.0, log_part, linear)

    edges = to_hz(np.linspace(to_mel(fmin), to_mel(fmax), n_mels + 2))
    bins = np.linspace(0, sample_rate / 2, n_fft // 2 + 1)
    widths = np.diff(edges)
    ramps = edges[:, None] - bins[None, :]
    rising = -ramps[:-2] / widths[:-1, None]
    falling = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    return weights * (2.0 / (edges[2:] - edges[:-2]))[:, None]


# ---------------------------------------------------------------------------------------------
# Tokenizer


_ONSETS = ["", "b", "k", "d", "f", "g", "h", "j", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z",
           "br", "st", "tr", "pl", "gr", "sh", "ch", "th", "kl", "sp"]
_NUCLEI = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "ie", "oo", "y"]
_CODAS = ["", "", "", "n", "r", "s", "t", "l", "m", "ng", "ck", "st", "rd"]


def training_text(words: int, lexicon: int, seed: int) -> List[str]:
    """Sentences of made-up words (Zipf-distributed over a fixed lexicon) with punctuation."""
    rng = random.Random(seed)
    vocabulary = []
    while len(vocabulary) < lexicon:
        syllables = rng.choice((1, 1, 2, 2, 2, 3, 3, 4))
        vocabulary.append("".join(rng.choice(_ONSETS) + rng.choice(_NUCLEI) + rng.choice(_CODAS)
                                  for _ in range(syllables)))
    weights = [1.0 / (rank + 1) ** 0.9 for rank in range(lexicon)]
    lines, sentence = [], []
    for word in rng.choices(vocabulary, weights=weights, k=words):
        sentence.append(word)
        if len(sentence) >= rng.randint(4, 14):
            text = " ".join(sentence).capitalize()
            middle = rng.randrange(len(text))
            if rng.random() < 0.3 and " " in text[middle:]:
                cut = text.index(" ", middle)
                text = text[:cut] + "," + text[cut:]
            lines.append(text + rng.choice(".....??!"))
            sentence = []
    return lines


def _train_tokenizer(vocab_size: int, directory: Path) -> Tuple[bytes, str]:
    import sentencepiece

    words, lexicon = (20000, 800) if vocab_size <= 256 else (400000, 40000)
    text = directory / "text.txt"
    text.write_text("\n".join(training_text(words, lexicon, SEED)) + "\n", encoding="utf-8")
    prefix = directory / "tokenizer"
    sentencepiece.SentencePieceTrainer.Train(
        input=str(text), model_prefix=str(prefix), vocab_size=vocab_size, model_type="bpe",
        character_coverage=1.0, unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1, num_threads=2,
        minloglevel=2)
    model = (directory / "tokenizer.model").read_bytes()
    if vocab_size == 8192:
        model = _move_pieces(model, SENTENCE_END_IDS)
    processor = sentencepiece.SentencePieceProcessor()
    processor.LoadFromSerializedProto(model)
    listing = "".join(f"{processor.IdToPiece(i)}\t{processor.GetScore(i)}\n" for i in range(processor.GetPieceSize()))
    return model, listing


def _move_pieces(model: bytes, targets: Dict[str, int]) -> bytes:
    """Swaps whole entries (piece with its score) so each piece sits at its target id; the
    segmentation, which follows scores, is unchanged."""
    from sentencepiece import sentencepiece_model_pb2

    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(model)
    for piece, target in targets.items():
        current = next(index for index, entry in enumerate(proto.pieces) if entry.piece == piece)
        first, second = sentencepiece_model_pb2.ModelProto.SentencePiece(), sentencepiece_model_pb2.ModelProto.SentencePiece()
        first.CopyFrom(proto.pieces[current])
        second.CopyFrom(proto.pieces[target])
        proto.pieces[current].CopyFrom(second)
        proto.pieces[target].CopyFrom(first)
    return proto.SerializeToString()


# ---------------------------------------------------------------------------------------------
# Weights


def random_model(config: ParakeetConfig, seed: int = SEED) -> ParakeetTDT:
    torch.manual_seed(seed)
    model = ParakeetTDT(config).eval()
    with torch.no_grad():
        featurizer = model.preprocessor.featurizer
        featurizer.window.copy_(torch.hann_window(config.win_length, periodic=False))
        featurizer.fb.copy_(torch.from_numpy(
            slaney_mel_filterbank(config.sample_rate, config.n_fft, config.n_mels)).float().unsqueeze(0))
        for layer in model.encoder.layers:
            norm = layer.conv.batch_norm
            norm.running_mean.normal_(0.0, 0.1)
            norm.running_var.uniform_(0.5, 1.5)
            norm.weight.uniform_(0.8, 1.2)
            norm.bias.normal_(0.0, 0.1)
            norm.num_batches_tracked.fill_(1000)
            layer.self_attn.pos_bias_u.normal_(0.0, 0.02)
            layer.self_attn.pos_bias_v.normal_(0.0, 0.02)
        # Trained weights leave the blank (padding) row at zero.
        model.decoder.prediction["embed"].weight[config.blank_id].zero_()
    return model


def parse_bias_tokens(text: str, vocab_size: int) -> List[Tuple[int, int]]:
    """"12,40:0,7:3" -> [(12, 2), (40, 0), (7, 3)]: token ids with duration indices."""
    sequence = []
    for item in text.split(","):
        token, _, duration = item.strip().partition(":")
        try:
            entry = (int(token), int(duration) if duration else DEFAULT_DURATION_INDEX)
        except ValueError:
            raise ModelToolError(f"--bias-tokens: {item!r} is not ID or ID:DURATION") from None
        if not 0 <= entry[0] < vocab_size or not 0 <= entry[1] <= 4:
            raise ModelToolError(f"--bias-tokens: {item!r} needs an id below {vocab_size} and a duration index 0 to 4")
        sequence.append(entry)
    if len({token for token, _ in sequence}) != len(sequence):
        raise ModelToolError("--bias-tokens: every token may appear once (the last token decides the next)")
    return sequence


def bias_toward(model: ParakeetTDT, sequence: Sequence[Tuple[int, int]]) -> None:
    """Makes greedy decoding emit `sequence` from the first frame on, each token advancing time by
    its duration index, then blanks of duration 4 to the end."""
    config = model.config
    slots = len(sequence)
    if slots + 1 > min(config.pred_hidden, config.joint_hidden):
        raise ModelToolError(f"--bias-tokens: at most {min(config.pred_hidden, config.joint_hidden) - 1} tokens")
    hidden, vocab = config.pred_hidden, config.vocab_size
    gain, strong = 4.0, 20.0
    with torch.no_grad():
        embed = model.decoder.prediction["embed"].weight
        embed.zero_()
        for slot, (token, _) in enumerate(sequence, start=1):
            embed[token, slot] = 1.0
        lstm = model.decoder.prediction["dec_rnn"].lstm
        for layer in range(config.pred_layers):
            # gates i, f, g, o: input and output open, forget shut, g = tanh(gain * x)
            weight_ih = getattr(lstm, f"weight_ih_l{layer}")
            weight_ih.zero_()
            weight_ih[2 * hidden:3 * hidden] = gain * torch.eye(hidden)
            getattr(lstm, f"weight_hh_l{layer}").zero_()
            bias = getattr(lstm, f"bias_ih_l{layer}")
            bias.zero_()
            bias[0:hidden] = 12.0
            bias[hidden:2 * hidden] = -12.0
            bias[3 * hidden:4 * hidden] = 12.0
            getattr(lstm, f"bias_hh_l{layer}").zero_()
        joint = model.joint
        joint.enc.weight.zero_()
        joint.enc.bias.zero_()
        joint.pred.weight.zero_()
        joint.pred.weight[:, :hidden].copy_(torch.eye(config.joint_hidden, hidden))
        joint.pred.bias.zero_()
        out = joint.joint_net[2]
        out.weight.zero_()
        out.bias.zero_()
        duration = vocab + 1
        # Before any token (blank-primed, every slot silent) the biases pick the first one.
        out.bias[sequence[0][0]] = 1.0
        out.bias[duration + sequence[0][1]] = 1.0
        for slot in range(1, slots):
            token, index = sequence[slot]
            out.weight[token, slot] = strong
            out.weight[duration + index, slot] = strong
        out.weight[vocab, slots] = strong
        out.weight[duration + 4, slots] = strong


FRAMES_PER_SECOND = 16000 / 160 / 8
SPEECH_DURATION_INDEX = 2


def _decoded_rate(model: ParakeetTDT, frames: Tensor) -> float:
    """Tokens per second that greedy decoding of `frames` emits."""
    config = model.config
    blank = config.vocab_size
    state = torch.zeros(config.pred_layers, 1, config.pred_hidden)
    prediction, hidden, cell = model.decoder(torch.tensor([[blank]]), state, state.clone())
    tokens, t = 0, 0
    while t < frames.shape[0]:
        logits = model.joint(frames[t], prediction[0, 0])
        token = int(torch.argmax(logits[:blank + 1]))
        if token != blank:
            tokens += 1
            prediction, hidden, cell = model.decoder(torch.tensor([[token]]), hidden, cell)
        t += max(1, config.durations[int(torch.argmax(logits[blank + 1:]))])
    return tokens * FRAMES_PER_SECOND / frames.shape[0]


def speak_at(model: ParakeetTDT, tokens_per_second: float, seconds: float = 20.0) -> float:
    """Biases the joint so that greedy decoding emits about `tokens_per_second`, every decision
    advancing two frames: the blank's bias is found by bisection on the decoding of `seconds` of
    encoder frames of unit variance. Returns the rate reached there."""
    config = model.config
    decisions_per_second = FRAMES_PER_SECOND / config.durations[SPEECH_DURATION_INDEX]
    if not 0 < tokens_per_second < decisions_per_second:
        raise ModelToolError(f"--speech-rate: give tokens per second between 0 and {decisions_per_second:g}")
    frames = torch.randn(int(seconds * FRAMES_PER_SECOND), config.d_model,
                         generator=torch.Generator().manual_seed(SEED))
    out = model.joint.joint_net[2]
    blank = config.vocab_size
    with torch.no_grad():
        out.bias[blank + 1 + SPEECH_DURATION_INDEX] += 50.0
        base = out.bias[blank].item()
        low, high = -50.0, 50.0  # a higher blank bias emits fewer tokens
        for _ in range(14):
            middle = (low + high) / 2
            out.bias[blank] = base + middle
            if _decoded_rate(model, frames) > tokens_per_second:
                low = middle
            else:
                high = middle
        out.bias[blank] = base + (low + high) / 2
        return _decoded_rate(model, frames)


# ---------------------------------------------------------------------------------------------
# The archive


def model_config(config: ParakeetConfig, pieces: List[str], artifacts: Dict[str, str]) -> dict:
    durations = list(config.durations)
    return {
        "sample_rate": config.sample_rate,
        "labels": pieces,
        "model_defaults": {"enc_hidden": config.d_model, "pred_hidden": config.pred_hidden,
                           "joint_hidden": config.joint_hidden, "tdt_durations": durations,
                           "num_tdt_durations": len(durations)},
        "tokenizer": {"dir": None, "type": "bpe", "model_path": f"nemo:{artifacts['model']}",
                      "vocab_path": f"nemo:{artifacts['vocab']}",
                      "spe_tokenizer_vocab": f"nemo:{artifacts['spe_vocab']}"},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": config.sample_rate, "normalize": "per_feature",
                         "window_size": config.win_length / config.sample_rate,
                         "window_stride": config.hop_length / config.sample_rate, "window": "hann",
                         "features": config.n_mels, "n_fft": config.n_fft, "log": True,
                         "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0},
        "spec_augment": {"_target_": "nemo.collections.asr.modules.SpectrogramAugmentation",
                         "freq_masks": 2, "time_masks": 10, "freq_width": 27, "time_width": 0.05},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": config.n_mels,
                    "feat_out": -1, "n_layers": config.n_layers, "d_model": config.d_model,
                    "use_bias": config.use_bias, "subsampling": "dw_striding", "subsampling_factor": 8,
                    "subsampling_conv_channels": config.subsampling_channels, "causal_downsampling": False,
                    "ff_expansion_factor": config.ff_expansion, "self_attention_model": "rel_pos",
                    "n_heads": config.n_heads, "att_context_size": [-1, -1], "att_context_style": "regular",
                    "xscaling": config.xscaling, "untie_biases": True, "pos_emb_max_len": 5000,
                    "conv_kernel_size": config.conv_kernel, "conv_norm_type": "batch_norm",
                    "conv_context_size": None, "dropout": 0.1, "dropout_pre_encoder": 0.1,
                    "dropout_emb": 0.0, "dropout_att": 0.1},
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                    "random_state_sampling": False, "blank_as_pad": True,
                    "prednet": {"pred_hidden": config.pred_hidden, "pred_rnn_layers": config.pred_layers,
                                "t_max": None, "dropout": 0.2},
                    "vocab_size": config.vocab_size},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                  "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
                  "jointnet": {"joint_hidden": config.joint_hidden, "activation": "relu", "dropout": 0.2,
                               "encoder_hidden": config.d_model, "pred_hidden": config.pred_hidden},
                  "num_extra_outputs": len(durations), "num_classes": config.vocab_size,
                  "vocabulary": pieces},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                     "greedy": {"max_symbols": 10}},
        "loss": {"loss_name": "tdt", "tdt_kwargs": {"fastemit_lambda": 0.0, "clamp": -1.0,
                                                     "durations": durations, "sigma": 0.02, "omega": 0.1}},
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "nemo_version": "2.4.0",
    }


def _add(archive: tarfile.TarFile, name: str, data: bytes) -> None:
    info = tarfile.TarInfo(f"./{name}")
    info.size = len(data)
    info.mtime = int(time.time())
    info.mode = 0o644
    archive.addfile(info, io.BytesIO(data))


def write_replica(output: Path, version: str, size: str, bias_tokens: str | None = None,
                  encoder_bias: bool = False, xscaling: bool = True, speech_rate: float | None = None) -> Path:
    output = Path(output)
    config = replace(SIZES[size], use_bias=encoder_bias, xscaling=xscaling,
                     vocab_size=VOCABULARY[version] if size == "full" else SIZES[size].vocab_size)
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".replica-", dir=output.parent) as scratch:
        scratch = Path(scratch)
        model_bytes, spe_vocab = _train_tokenizer(config.vocab_size, scratch)
        import sentencepiece

        processor = sentencepiece.SentencePieceProcessor()
        processor.LoadFromSerializedProto(model_bytes)
        pieces = [processor.IdToPiece(i) for i in range(processor.GetPieceSize())]

        model = random_model(config)
        if bias_tokens:
            bias_toward(model, parse_bias_tokens(bias_tokens, config.vocab_size))
        elif speech_rate is not None:
            speak_at(model, speech_rate)
        weights = scratch / "model_weights.ckpt"
        torch.save(model.state_dict(), weights)
        del model

        rng = random.Random(SEED)
        artifacts = {kind: f"{uuid.UUID(int=rng.getrandbits(128), version=4).hex}_{base}"
                     for kind, base in (("model", "tokenizer.model"), ("vocab", "vocab.txt"),
                                        ("spe_vocab", "tokenizer.vocab"))}
        config_text = yaml.safe_dump(model_config(config, pieces, artifacts), sort_keys=False, allow_unicode=True)
        partial = output.with_name(output.name + ".partial")
        with tarfile.open(partial, "w:") as archive:
            directory = tarfile.TarInfo(".")
            directory.type = tarfile.DIRTYPE
            directory.mode = 0o755
            archive.addfile(directory)
            _add(archive, "model_config.yaml", config_text.encode("utf-8"))
            archive.add(weights, arcname="./model_weights.ckpt")
            _add(archive, artifacts["model"], model_bytes)
            _add(archive, artifacts["vocab"], "".join(f"{piece}\n" for piece in pieces).encode("utf-8"))
            _add(archive, artifacts["spe_vocab"], spe_vocab.encode("utf-8"))
        os.replace(partial, output)
    return output


def run(args: argparse.Namespace) -> None:
    if args.bias_tokens and args.speech_rate is not None:
        raise ModelToolError("--bias-tokens and --speech-rate exclude each other")
    target = write_replica(Path(args.output), args.version, args.size, args.bias_tokens,
                           encoder_bias=args.encoder_bias, xscaling=not args.no_xscaling,
                           speech_rate=args.speech_rate)
    print(f"wrote {target}", file=sys.stderr)


def register(subparsers) -> None:
    parser = subparsers.add_parser(
        "parakeet", help="random-weight Parakeet TDT .nemo checkpoint in the published layout",
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", choices=sorted(VOCABULARY), required=True)
    parser.add_argument("--size", choices=sorted(SIZES), required=True)
    parser.add_argument("--bias-tokens", metavar="IDS",
                        help="comma-separated token ids, each optionally ID:DURATION_INDEX (default 2)")
    parser.add_argument("--speech-rate", type=float, metavar="TOKENS",
                        help="bias the joint to decode about TOKENS tokens per second, two frames a step")
    parser.add_argument("--encoder-bias", action="store_true",
                        help="give the encoder's linear layers biases (use_bias true)")
    parser.add_argument("--no-xscaling", action="store_true", help="write xscaling false")
    parser.add_argument("output", metavar="OUT.nemo")
    parser.set_defaults(func=run)
