"""The small recognition model as the library's four recognition bundles.

The compact SentencePiece ids of training become sparse ids of an 8192-piece vocabulary:
every piece keeps its compact id, except ".", "?" and "!", which move to the ids the decoder
treats as sentence ends; the blank is 8192. The prediction network takes a sparse id and the
joint returns one, through lookup tables inside the programs, so the library sees exactly the
layout of a published model. Weights are stored in float16 and widened once when a program
loads, so every prediction computes in float32; or, with the bfloat16 precision, the encoder's
linear layers keep bfloat16 weights and compute their products in bfloat16.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import torch
from torch import Tensor, nn

from tervane_models import __version__
from tervane_models.architectures.small_asr import PREDICTION_WIDTH, SmallAsr, encode, encode_stages, log_mel
from tervane_models.bundle import BundleSpec, Feature, write_bundle

ENCODER_WIDTH = 1024
SPARSE_BLANK = 8192
SENTENCE_END_IDS = {".": 7883, "?": 7952, "!": 7948}
WINDOW_SAMPLES = 240000
WINDOW_FRAMES = WINDOW_SAMPLES // 160 + 1
WINDOW_ENCODER_FRAMES = 188


class HalfStoredWeights(nn.Module):
    """A name -> tensor map pickled as float16 and widened to float32 when the program loads;
    bfloat16 tensors stay bfloat16 (their layers compute in it). The runtime calls
    ``lay_out_weights`` once after loading, which puts the linear weights named in `onednn` into
    oneDNN's layout: its float32 kernels are free of the BLAS thread pool, which stalls beside
    other busy processes. Until then the layers compute as ``F.linear`` does."""

    def __init__(self, weights: Dict[str, Tensor], onednn: Optional[List[str]] = None):
        super().__init__()
        self.onednn = " ".join(onednn or [])  # names, space-separated (a list may not be empty here)
        self.weights: Dict[str, Tensor] = {
            name: value.detach().clone() if value.dtype == torch.bfloat16 else value.detach().float().clone()
            for name, value in weights.items()}

    def forward(self, name: str) -> Tensor:
        return self.weights[name]

    @torch.jit.export
    def lay_out_weights(self) -> None:
        for name in self.onednn.split():
            if not self.weights[name].is_mkldnn:
                self.weights[name] = self.weights[name].to_mkldnn()

    @torch.jit.export
    def __getstate__(self) -> Tuple[Dict[str, Tensor], str, bool]:
        half: Dict[str, Tensor] = {}
        for name, value in self.weights.items():
            dense = value.to_dense() if value.is_mkldnn else value
            half[name] = dense if dense.dtype == torch.bfloat16 else dense.half()
        return (half, self.onednn, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[Dict[str, Tensor], str, bool]) -> None:
        widened: Dict[str, Tensor] = {}
        for name, value in state[0].items():
            widened[name] = value if value.dtype == torch.bfloat16 else value.float()
        self.weights = widened
        self.onednn = state[1]
        self.training = state[2]


def linear_weight_names(weights: Dict[str, Tensor], keep: Tuple[str, ...] = ("ctc.",)) -> List[str]:
    """The weights of the linear layers the encoder computes with ``_linear`` (2-D, not a head)."""
    return [name for name, value in weights.items()
            if name.endswith(".weight") and value.dim() == 2 and not name.startswith(keep)]


PRECISIONS = ("float16-weights", "bfloat16")


def linear_layers_in_bfloat16(weights: Dict[str, Tensor], keep: Tuple[str, ...] = ("ctc.",)) -> Dict[str, Tensor]:
    """The map with every linear layer (a 2-D weight and its bias) in bfloat16, except those
    whose names start with one of `keep`."""
    result = dict(weights)
    for name in linear_weight_names(weights, keep):
        layer = name[: -len(".weight")]
        result[name] = weights[name].detach().to(torch.bfloat16)
        if layer + ".bias" in weights:
            result[layer + ".bias"] = weights[layer + ".bias"].detach().to(torch.bfloat16)
    return result


def sparse_ids(tokenizer) -> List[int]:
    """Sparse id of every compact id, the blank (compact id = piece count) last."""
    table = []
    for compact in range(tokenizer.get_piece_size()):
        table.append(SENTENCE_END_IDS.get(tokenizer.id_to_piece(compact), compact))
    table.append(SPARSE_BLANK)
    if len(set(table)) != len(table) or max(table[:-1]) >= SPARSE_BLANK:
        raise ValueError("compact pieces do not map to distinct sparse ids below the blank")
    return table


def vocabulary(tokenizer) -> Dict[str, str]:
    """parakeet_vocab.json: sparse id -> piece; unknown and control pieces write nothing."""
    result = {}
    for compact, sparse in enumerate(sparse_ids(tokenizer)[:-1]):
        unusable = tokenizer.is_unknown(compact) or tokenizer.is_control(compact)
        result[str(sparse)] = "" if unusable else tokenizer.id_to_piece(compact)
    return result


class Preprocessor(nn.Module):
    def __init__(self, model: SmallAsr):
        super().__init__()
        self.register_buffer("window", model.window.clone())
        self.register_buffer("filterbank", model.filterbank.clone())

    def forward(self, audio_signal: Tensor, audio_length: Tensor) -> Dict[str, Tensor]:
        lengths = audio_length.long().reshape(-1).clamp(0, audio_signal.size(1))
        mel, frames = log_mel(audio_signal, lengths, self.window, self.filterbank)
        return {"mel": mel, "mel_length": frames.int()}


class Encoder(nn.Module):
    def __init__(self, model: SmallAsr, precision: str = "float16-weights"):
        super().__init__()
        weights = model.encoder.parameter_map()
        self.store = (HalfStoredWeights(linear_layers_in_bfloat16(weights)) if precision == "bfloat16"
                      else HalfStoredWeights(weights, linear_weight_names(weights)))
        self.fast_layers = model.config.fast_layers
        self.layers = model.config.layers
        self.heads = model.config.heads
        self.width = model.config.width
        self.output_width = ENCODER_WIDTH

    def forward(self, mel: Tensor, mel_length: Tensor) -> Dict[str, Tensor]:
        lengths = mel_length.long().reshape(-1).clamp(0, mel.size(2))
        encoded, frames = encode(self.store.weights, mel, lengths, self.fast_layers, self.layers, self.heads, 0.0, False)
        output = torch.zeros(encoded.size(0), self.output_width, encoded.size(1))
        output[:, : self.width, :] = encoded.transpose(1, 2)
        return {"encoder": output, "encoder_length": frames.int()}


class CtcEncoder(nn.Module):
    """The encoder with greedy CTC decoding inside: the CTC head over the 40 ms frames, repeats
    collapsed and blanks dropped, and each token placed on the 80 ms frame where it starts, or
    on the first free frame after the previous token (at most one token per frame). A frame's
    channel 0 holds the token's compact id (-1: none), channel 1 its probability."""

    def __init__(self, model: SmallAsr, precision: str = "float16-weights"):
        super().__init__()
        self.ctc_top = model.config.ctc_top
        if model.config.fast_layers == 0 and not self.ctc_top:
            raise ValueError("CTC decoding in the encoder needs the 40 ms layers or a head on the 80 ms output")
        # The head on the 80 ms output when there is one; a head on the 40 ms layers never
        # reads the 80 ms ones, and their weights stay out of the bundle.
        weights = {name: value for name, value in model.encoder.parameter_map().items()
                   if self.ctc_top or not name.startswith("layers.")}
        head = model.ctc_top if self.ctc_top else model.ctc
        weights["ctc.weight"] = head.weight
        weights["ctc.bias"] = head.bias
        self.store = (HalfStoredWeights(linear_layers_in_bfloat16(weights)) if precision == "bfloat16"
                      else HalfStoredWeights(weights, linear_weight_names(weights)))
        self.fast_layers = model.config.fast_layers
        self.layers = model.config.layers if self.ctc_top else 0
        self.heads = model.config.heads
        self.blank = model.config.blank
        self.output_width = ENCODER_WIDTH

    def forward(self, mel: Tensor, mel_length: Tensor) -> Dict[str, Tensor]:
        w = self.store.weights
        lengths = mel_length.long().reshape(-1).clamp(0, mel.size(2))
        encoded, frames, middle, middle_lengths = encode_stages(w, mel, lengths, self.fast_layers, self.layers,
                                                                self.heads, 0.0, False)
        count = int(frames[0])
        output = torch.zeros(1, self.output_width, max(count, 1))
        output[0, 0, :] = -1.0
        if count > 0:
            if self.ctc_top:  # two 40 ms steps per 80 ms frame
                logits = torch.addmm(w["ctc.bias"], encoded[0], w["ctc.weight"].t())
                logits = logits.reshape(2 * logits.size(0), -1)
                steps = 2 * count
            else:
                logits = torch.addmm(w["ctc.bias"], middle[0], w["ctc.weight"].t())
                steps = int(middle_lengths[0])
            probabilities = torch.softmax(logits, dim=1)
            best, labels = probabilities.max(dim=1)
            label_list: List[int] = labels.tolist()
            previous = self.blank
            next_free = 0
            for index in range(steps):
                label = label_list[index]
                if label != self.blank and label != previous and next_free < count:
                    frame = max(index // 2, next_free)
                    output[0, 0, frame] = float(label)
                    output[0, 1, frame] = best[index]
                    next_free = frame + 1
                previous = label
        return {"encoder": output, "encoder_length": frames.int()}


class CtcJoint(nn.Module):
    """Replays the encoder's decisions: a frame's token, or the blank, always moving one frame on
    (duration index 1); the prediction network's output is not consulted."""

    def __init__(self, table: List[int]):
        super().__init__()
        self.register_buffer("sparse", torch.tensor(table, dtype=torch.long))
        self.blank = SPARSE_BLANK

    def forward(self, encoder_step: Tensor, decoder_step: Tensor) -> Dict[str, Tensor]:
        step = encoder_step.reshape(-1)
        compact = int(step[0])
        token = self.blank if compact < 0 or compact >= self.sparse.numel() - 1 else int(self.sparse[compact])
        probability = step[1] if compact >= 0 else torch.ones([], dtype=step.dtype)
        return {"token_id": torch.full([1, 1, 1], token, dtype=torch.int32),
                "token_prob": probability.reshape(1, 1, 1),
                "duration": torch.ones([1, 1, 1], dtype=torch.int32)}


class CtcDecoder(nn.Module):
    """The prediction network under CTC decoding, where ``CtcJoint`` never consults it: each step
    returns a zero output and the state it was given, so a call costs nothing and the bundle
    carries none of the network's weights (a real step streams all 21 MB of them)."""

    def __init__(self):
        super().__init__()
        self.hidden = PREDICTION_WIDTH

    def forward(self, targets: Tensor, target_length: Tensor, h_in: Tensor, c_in: Tensor) -> Dict[str, Tensor]:
        return {"decoder": torch.zeros([1, self.hidden, 1], dtype=h_in.dtype), "h_out": h_in, "c_out": c_in}


def _lstm_layer(x: Tensor, h: Tensor, c: Tensor, w_ih: Tensor, w_hh: Tensor, b_ih: Tensor,
                b_hh: Tensor) -> Tuple[Tensor, Tensor]:
    gates = torch.addmm(b_ih, x, w_ih.t()) + torch.addmm(b_hh, h, w_hh.t())
    i, f, g, o = gates.chunk(4, 1)
    c_next = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
    return torch.sigmoid(o) * torch.tanh(c_next), c_next


class Decoder(nn.Module):
    """One step of the prediction network on a sparse id."""

    def __init__(self, model: SmallAsr, table: List[int]):
        super().__init__()
        weights = {"embedding": model.embedding.weight}
        for name, value in model.prediction.named_parameters():
            weights[name] = value
        self.store = HalfStoredWeights(weights)
        compact = torch.full((SPARSE_BLANK + 1,), model.config.blank, dtype=torch.long)
        for index, sparse in enumerate(table):
            compact[sparse] = index
        self.register_buffer("compact", compact)
        self.blank = SPARSE_BLANK
        self.hidden = PREDICTION_WIDTH

    def forward(self, targets: Tensor, target_length: Tensor, h_in: Tensor, c_in: Tensor) -> Dict[str, Tensor]:
        w = self.store.weights
        sparse = targets.long().reshape(-1)[0:1]
        # An id outside the vocabulary is fed as the start symbol rather than indexing out of range.
        sparse = torch.where((sparse < 0) | (sparse > self.blank), torch.full_like(sparse, self.blank), sparse)
        x = w["embedding"][self.compact[sparse]]
        h0, c0 = _lstm_layer(x, h_in[0], c_in[0], w["weight_ih_l0"], w["weight_hh_l0"], w["bias_ih_l0"],
                             w["bias_hh_l0"])
        h1, c1 = _lstm_layer(h0, h_in[1], c_in[1], w["weight_ih_l1"], w["weight_hh_l1"], w["bias_ih_l1"],
                             w["bias_hh_l1"])
        return {"decoder": h1.reshape(1, self.hidden, 1), "h_out": torch.stack([h0, h1], 0),
                "c_out": torch.stack([c0, c1], 0)}


class Joint(nn.Module):
    """Decides one step: the most likely sparse id, its probability, and duration index 0 (a
    plain transducer: a token stays on its frame, a blank moves one frame)."""

    def __init__(self, model: SmallAsr, table: List[int]):
        super().__init__()
        self.store = HalfStoredWeights({
            "encoder.weight": model.joint_encoder.weight, "encoder.bias": model.joint_encoder.bias,
            "prediction.weight": model.joint_prediction.weight, "prediction.bias": model.joint_prediction.bias,
            "out.weight": model.joint_out.weight, "out.bias": model.joint_out.bias})
        self.register_buffer("sparse", torch.tensor(table, dtype=torch.long))
        self.width = model.config.width
        self.hidden = PREDICTION_WIDTH

    def forward(self, encoder_step: Tensor, decoder_step: Tensor) -> Dict[str, Tensor]:
        w = self.store.weights
        frame = encoder_step.reshape(1, -1)[:, : self.width]
        prediction = decoder_step.reshape(1, self.hidden)
        hidden = torch.relu(torch.addmm(w["encoder.bias"], frame, w["encoder.weight"].t())
                            + torch.addmm(w["prediction.bias"], prediction, w["prediction.weight"].t()))
        logits = torch.addmm(w["out.bias"], hidden, w["out.weight"].t())
        probability, index = torch.softmax(logits, dim=1).max(dim=1)
        return {"token_id": self.sparse[index].int().reshape(1, 1, 1), "token_prob": probability.reshape(1, 1, 1),
                "duration": torch.zeros([1, 1, 1], dtype=torch.int32)}


def _free(*ranges) -> List[Tuple[int, int]]:
    return list(ranges)


def bundle_specs(mel_bins: int, metadata: Dict[str, str]) -> Dict[str, BundleSpec]:
    mel = Feature("mel", "float32", [1, mel_bins, WINDOW_FRAMES], ranges=_free((1, 1), (mel_bins, mel_bins), (1, -1)))
    mel_length = Feature("mel_length", "int32", [1])
    state = [Feature(name, "float32", [2, 1, PREDICTION_WIDTH]) for name in ("h_in", "c_in")]
    return {
        "Preprocessor.mlmodelc": BundleSpec(
            inputs=[Feature("audio_signal", "float32", [1, WINDOW_SAMPLES], ranges=_free((1, 1), (1, -1))),
                    Feature("audio_length", "int32", [1])],
            outputs=[mel, mel_length], metadata=metadata),
        "Encoder.mlmodelc": BundleSpec(
            inputs=[mel, mel_length],
            outputs=[Feature("encoder", "float32", [1, ENCODER_WIDTH, WINDOW_ENCODER_FRAMES],
                             ranges=_free((1, 1), (ENCODER_WIDTH, ENCODER_WIDTH), (1, -1))),
                     Feature("encoder_length", "int32", [1])], metadata=metadata),
        "Decoder.mlmodelc": BundleSpec(
            inputs=[Feature("targets", "int32", [1, 1]), Feature("target_length", "int32", [1]), *state],
            outputs=[Feature("decoder", "float32", [1, PREDICTION_WIDTH, 1]),
                     Feature("h_out", "float32", [2, 1, PREDICTION_WIDTH]),
                     Feature("c_out", "float32", [2, 1, PREDICTION_WIDTH])], metadata=metadata),
        "JointDecision.mlmodelc": BundleSpec(
            inputs=[Feature("encoder_step", "float32", [1, ENCODER_WIDTH, 1]),
                    Feature("decoder_step", "float32", [1, PREDICTION_WIDTH, 1])],
            outputs=[Feature("token_id", "int32", [1, 1, 1]), Feature("token_prob", "float32", [1, 1, 1]),
                     Feature("duration", "int32", [1, 1, 1])], metadata=metadata),
    }


def programs(model: SmallAsr, tokenizer, decoding: str = "transducer",
             precision: str = "float16-weights") -> Dict[str, torch.jit.ScriptModule]:
    """``decoding``: "transducer" (the joint network decides each step) or "ctc" (the encoder
    decodes its CTC head greedily and the joint replays the result). ``precision``: one of
    ``PRECISIONS``; it applies to the encoder, where nearly all the arithmetic is."""
    if precision not in PRECISIONS:
        raise ValueError(f"the small model exports in {' or '.join(PRECISIONS)}, not {precision}")
    model = model.eval()
    table = sparse_ids(tokenizer)
    ctc = decoding == "ctc"
    with torch.no_grad():
        return {"Preprocessor.mlmodelc": torch.jit.script(Preprocessor(model)),
                "Encoder.mlmodelc": torch.jit.script(CtcEncoder(model, precision) if ctc
                                                     else Encoder(model, precision)),
                "Decoder.mlmodelc": torch.jit.script(CtcDecoder() if ctc else Decoder(model, table)),
                "JointDecision.mlmodelc": torch.jit.script(CtcJoint(table) if ctc else Joint(model, table))}


def export(model: SmallAsr, tokenizer, output: Path, metadata: Dict[str, str],
           decoding: str = "transducer", precision: str = "float16-weights") -> List[Path]:
    """Writes the four bundles and parakeet_vocab.json into ``output``."""
    output = Path(output)
    metadata = {"producer": f"tervane-models {__version__}", "model": "tervane small transducer",
                "vocabulary": "v3 layout", "decoding": decoding,
                "precision": ("float16 weights, float32 compute" if precision == "float16-weights"
                              else "bfloat16 encoder linear layers, float32 elsewhere"), **metadata}
    specs = bundle_specs(model.config.mel_bins, metadata)
    written = [write_bundle(output, name, program, specs[name])
               for name, program in programs(model, tokenizer, decoding, precision).items()]
    vocabulary_path = output / "parakeet_vocab.json"
    temporary = output / ".parakeet_vocab.json.tmp"
    temporary.write_text(json.dumps(vocabulary(tokenizer), ensure_ascii=False, indent=0) + "\n", encoding="utf-8")
    temporary.replace(vocabulary_path)
    return written + [vocabulary_path]
