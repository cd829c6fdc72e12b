"""``convert parakeet CHECKPOINT.nemo [OUTDIR] [--into-cache] [--precision P | --half] [--version v2|v3]``

Reads a Parakeet TDT ``.nemo`` archive (an uncompressed tar: ``model_config.yaml``,
``model_weights.ckpt`` and the SentencePiece tokenizer) member by member, loads its state dict
into the architecture's modules under a strict name and shape check, and writes the four
recognition bundles and ``parakeet_vocab.json``.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import re
import sys
import tarfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional

import torch
import yaml
from torch import Tensor, nn

from tervane_models import __version__
from tervane_models.architectures.parakeet import ParakeetConfig, ParakeetTDT, tdt_decision
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.convert.precision import PRECISIONS, add_precision_argument, apply_precision
from tervane_models.errors import ModelToolError

CONVERTER_VERSION = f"parakeet-{__version__}"

# What the library's recognition path fixes (frame widths and its duration bins).
ENCODER_WIDTH = 1024
PREDICTION_WIDTH = 640
LIBRARY_DURATIONS = (0, 1, 2, 3, 4)
# The blank the library decodes with: 1024 for a v2 set, 8192 otherwise.
LIBRARY_BLANK = {"v2": 1024, "v3": 8192}
VOCABULARY_SIZES = {1024: "v2", 8192: "v3"}
# Ids the decoder treats as sentence ends in an 8192-piece vocabulary.
SENTENCE_END_IDS = {".": 7883, "?": 7952, "!": 7948}
CACHE_FOLDERS = {"v2": "parakeet-tdt-0.6b-v2-coreml", "v3": "parakeet-tdt-0.6b-v3-coreml"}

WINDOW_SAMPLES = 240000


def warn(message: str) -> None:
    print(f"tervane-models: warning: {message}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Reading the archive


@dataclass
class Checkpoint:
    path: Path
    sha256: str
    config: dict
    state: Dict[str, Tensor]
    pieces: Optional[List[str]]


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 22), b""):
            digest.update(block)
    return digest.hexdigest()


def _member(archive: tarfile.TarFile, name: str) -> Optional[tarfile.TarInfo]:
    for member in archive.getmembers():
        if member.isfile() and member.name.lstrip("./") == name:
            return member
    return None


def read_checkpoint(path: Path) -> Checkpoint:
    path = Path(path)
    if not path.is_file():
        raise ModelToolError(f"{path}: no such checkpoint file")
    try:
        archive = tarfile.open(path, "r:")
    except tarfile.ReadError:
        try:
            archive = tarfile.open(path, "r:gz")
        except (tarfile.ReadError, OSError):
            raise ModelToolError(f"{path.name} is not a .nemo checkpoint: not a tar archive") from None
    with archive:
        config_member = _member(archive, "model_config.yaml")
        weights_member = _member(archive, "model_weights.ckpt")
        if config_member is None or weights_member is None:
            missing = "model_config.yaml" if config_member is None else "model_weights.ckpt"
            raise ModelToolError(f"{path.name} is not a .nemo checkpoint: it has no {missing}")
        try:
            config = yaml.safe_load(archive.extractfile(config_member).read().decode("utf-8"))
        except (yaml.YAMLError, UnicodeDecodeError) as error:
            raise ModelToolError(f"{path.name}: model_config.yaml does not parse: {error}") from None
        if not isinstance(config, dict):
            raise ModelToolError(f"{path.name}: model_config.yaml is not a mapping")
        check_model_kind(config, path.name)
        try:
            # The tar member is a seekable view into the archive: no copy on disk.
            state = torch.load(archive.extractfile(weights_member), map_location="cpu")
        except Exception as error:  # torch reports a damaged file with several exception types
            raise ModelToolError(f"{path.name}: model_weights.ckpt does not load: {error}") from None
        if isinstance(state, dict) and "state_dict" in state and isinstance(state["state_dict"], dict):
            state = state["state_dict"]
        if not isinstance(state, dict) or not all(isinstance(value, Tensor) for value in state.values()):
            raise ModelToolError(f"{path.name}: model_weights.ckpt is not a state dict of tensors")
        pieces = _tokenizer_pieces(archive, config, path.name)
    return Checkpoint(path=path, sha256=_sha256(path), config=config, state=state, pieces=pieces)


def _tokenizer_pieces(archive: tarfile.TarFile, config: dict, name: str) -> Optional[List[str]]:
    model_path = (config.get("tokenizer") or {}).get("model_path")
    if not isinstance(model_path, str):
        return None
    member = _member(archive, model_path.split("nemo:", 1)[-1].split("/")[-1])
    if member is None:
        raise ModelToolError(f"{name}: the tokenizer model {model_path} is not in the archive")
    import sentencepiece

    processor = sentencepiece.SentencePieceProcessor()
    try:
        processor.LoadFromSerializedProto(archive.extractfile(member).read())
    except Exception as error:
        raise ModelToolError(f"{name}: the tokenizer model does not load: {error}") from None
    return [processor.IdToPiece(index) for index in range(processor.GetPieceSize())]


# ---------------------------------------------------------------------------------------------
# The configuration


def _target(section: object) -> str:
    return str((section or {}).get("_target_", "")) if isinstance(section, dict) else ""


def _durations(config: dict) -> Optional[List[int]]:
    for found in ((config.get("model_defaults") or {}).get("tdt_durations"),
                  (config.get("decoding") or {}).get("durations"),
                  ((config.get("loss") or {}).get("tdt_kwargs") or {}).get("durations")):
        if found is not None:
            return [int(value) for value in found]
    return None


def _number(value: object, key: str, name: str) -> float:
    # Configurations may keep a power as text ("2**-24").
    if isinstance(value, str):
        power = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*\*\*\s*(-?\d+)\s*", value)
        if power:
            return float(power.group(1)) ** int(power.group(2))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ModelToolError(f"{name}: {key} is not a number: {value!r}") from None


def check_model_kind(config: dict, name: str) -> None:
    """Fails unless the configuration describes a FastConformer TDT transducer."""
    def refuse(reason: str) -> None:
        raise ModelToolError(f"{name} is not a Parakeet TDT checkpoint: {reason}")

    encoder = _target(config.get("encoder"))
    if not encoder.endswith("ConformerEncoder"):
        refuse(f"its encoder is {encoder or 'missing'}, not a ConformerEncoder")
    decoder, joint = _target(config.get("decoder")), _target(config.get("joint"))
    if not decoder.endswith("RNNTDecoder") or not joint.endswith("RNNTJoint"):
        refuse(f"its decoder is {decoder or 'missing'} with joint {joint or 'missing'}, not an RNN-T prediction network and joint")
    durations = _durations(config)
    extra = int((config.get("joint") or {}).get("num_extra_outputs") or 0)
    if not durations or extra != len(durations):
        refuse("its joint predicts no token durations")


def config_from_checkpoint(config: dict, state: Dict[str, Tensor], name: str) -> ParakeetConfig:
    def unsupported(what: str) -> None:
        raise ModelToolError(f"{name}: unsupported setting {what}")

    pre = config.get("preprocessor") or {}
    enc = config.get("encoder") or {}
    dec = config.get("decoder") or {}
    joint = config.get("joint") or {}
    rate = int(config.get("sample_rate", pre.get("sample_rate", 16000)))
    if rate != 16000:
        unsupported(f"sample_rate {rate} (the library feeds 16 kHz)")
    win_length = int(round(float(pre.get("window_size", 0.02)) * rate))
    hop_length = int(round(float(pre.get("window_stride", 0.01)) * rate))
    if hop_length != 160:
        unsupported(f"preprocessor.window_stride {pre.get('window_stride')} (the library counts 160-sample hops)")
    n_fft = int(pre.get("n_fft") or 2 ** math.ceil(math.log2(win_length)))
    for key, expected in (("normalize", "per_feature"), ("window", "hann"), ("log", True),
                          ("log_zero_guard_type", "add"), ("frame_splicing", 1), ("exact_pad", False),
                          ("mag_power", 2.0)):
        if key in pre and pre[key] != expected:
            unsupported(f"preprocessor.{key} {pre[key]!r}")
    guard = _number(pre.get("log_zero_guard_value", 2.0 ** -24), "preprocessor.log_zero_guard_value", name)
    preemph = pre.get("preemph", 0.97)

    if enc.get("subsampling", "striding") != "dw_striding":
        unsupported(f"encoder.subsampling {enc.get('subsampling')!r}")
    factor = int(enc.get("subsampling_factor", 4))
    if factor != 8:
        unsupported(f"encoder.subsampling_factor {factor} (the library counts 8 mel frames per encoder frame)")
    if enc.get("self_attention_model", "rel_pos") != "rel_pos":
        unsupported(f"encoder.self_attention_model {enc.get('self_attention_model')!r}")
    context = enc.get("att_context_size") or [-1, -1]
    if list(context) != [-1, -1]:
        unsupported(f"encoder.att_context_size {list(context)} (only full attention)")
    if enc.get("conv_norm_type", "batch_norm") != "batch_norm":
        unsupported(f"encoder.conv_norm_type {enc.get('conv_norm_type')!r}")
    if enc.get("causal_downsampling", False):
        unsupported("encoder.causal_downsampling true")
    if enc.get("untie_biases", True) is not True:
        unsupported("encoder.untie_biases false")
    conv_context = enc.get("conv_context_size")
    kernel = int(enc.get("conv_kernel_size", 31))
    if conv_context not in (None, "null") and list(conv_context) != [(kernel - 1) // 2] * 2:
        unsupported(f"encoder.conv_context_size {conv_context}")
    d_model = int(enc.get("d_model", 0))
    channels = int(enc.get("subsampling_conv_channels", -1))

    # The weights decide whether the encoder's linear layers carry biases; the yaml only says
    # what was meant.
    use_bias = "encoder.layers.0.feed_forward1.linear1.bias" in state
    declared = enc.get("use_bias", True)
    if bool(declared) != use_bias:
        warn(f"{name}: encoder.use_bias is {declared} in the configuration but the weights "
             f"{'carry' if use_bias else 'have no'} biases; following the weights")

    prednet = dec.get("prednet") or {}
    if dec.get("blank_as_pad", True) is not True:
        unsupported("decoder.blank_as_pad false")
    jointnet = joint.get("jointnet") or {}
    if jointnet.get("activation", "relu") != "relu":
        unsupported(f"joint.jointnet.activation {jointnet.get('activation')!r}")
    durations = tuple(_durations(config) or ())
    if durations != LIBRARY_DURATIONS:
        unsupported(f"TDT durations {list(durations)} (the library decodes with {list(LIBRARY_DURATIONS)})")

    parakeet = ParakeetConfig(
        sample_rate=rate, n_mels=int(pre.get("features", 64)), n_fft=n_fft, win_length=win_length,
        hop_length=hop_length, preemph=float(preemph) if preemph is not None else 0.0, log_guard=guard,
        d_model=d_model, n_layers=int(enc.get("n_layers", 0)), n_heads=int(enc.get("n_heads", 4)),
        ff_expansion=float(enc.get("ff_expansion_factor", 4)), conv_kernel=kernel,
        subsampling_channels=d_model if channels == -1 else channels, subsampling_stages=3,
        xscaling=bool(enc.get("xscaling", True)), use_bias=use_bias,
        vocab_size=int(dec.get("vocab_size", joint.get("num_classes", 0))),
        pred_hidden=int(prednet.get("pred_hidden", 0)), pred_layers=int(prednet.get("pred_rnn_layers", 1)),
        joint_hidden=int(jointnet.get("joint_hidden", 0)), durations=durations)
    if parakeet.d_model != ENCODER_WIDTH or parakeet.pred_hidden != PREDICTION_WIDTH:
        unsupported(f"encoder width {parakeet.d_model} and prediction width {parakeet.pred_hidden} "
                    f"(the library reads {ENCODER_WIDTH} and {PREDICTION_WIDTH})")
    if parakeet.pred_layers != 2:
        unsupported(f"decoder.prednet.pred_rnn_layers {parakeet.pred_layers} (the library carries a 2-layer state)")
    return parakeet


# ---------------------------------------------------------------------------------------------
# Weights


def _renamed(state: Dict[str, Tensor]) -> Dict[str, Tensor]:
    # Without joint dropout the output layer sits at index 1 of joint_net.
    if "joint.joint_net.1.weight" in state and "joint.joint_net.2.weight" not in state:
        state = dict(state)
        for suffix in ("weight", "bias"):
            if f"joint.joint_net.1.{suffix}" in state:
                state[f"joint.joint_net.2.{suffix}"] = state.pop(f"joint.joint_net.1.{suffix}")
    return state


def _shape(tensor: Tensor) -> str:
    return "[" + ", ".join(str(size) for size in tensor.shape) + "]"


def load_weights(model: ParakeetTDT, state: Dict[str, Tensor], name: str) -> ParakeetTDT:
    """Loads `state` into `model`; fails naming the first tensor that is missing, unexpected or
    of another shape."""
    state = _renamed(state)
    expected = model.state_dict()
    for key, tensor in expected.items():
        if key not in state:
            raise ModelToolError(f"{name}: the checkpoint has no tensor {key} (expected shape {_shape(tensor)})")
        if tuple(state[key].shape) != tuple(tensor.shape):
            raise ModelToolError(f"{name}: tensor {key} has shape {_shape(state[key])}, expected {_shape(tensor)}")
    for key in state:
        if key not in expected:
            raise ModelToolError(f"{name}: unexpected tensor {key} {_shape(state[key])} in the checkpoint")
    model.load_state_dict({key: value if key.endswith("num_batches_tracked") else value.float()
                           for key, value in state.items()}, strict=True)
    return model.eval()


def build_model(checkpoint: Checkpoint) -> ParakeetTDT:
    name = checkpoint.path.name
    config = config_from_checkpoint(checkpoint.config, checkpoint.state, name)
    return load_weights(ParakeetTDT(config), checkpoint.state, name)


# ---------------------------------------------------------------------------------------------
# Programs: one TorchScript module per bundle, each returning its features by name


class PreprocessorProgram(nn.Module):
    def __init__(self, model: ParakeetTDT):
        super().__init__()
        self.featurizer = model.preprocessor.featurizer

    def forward(self, audio_signal: Tensor, audio_length: Tensor) -> Dict[str, Tensor]:
        mel, length = self.featurizer(audio_signal.float(), audio_length)
        return {"mel": mel, "mel_length": length.int()}


class EncoderProgram(nn.Module):
    def __init__(self, model: ParakeetTDT):
        super().__init__()
        self.encoder = model.encoder

    def forward(self, mel: Tensor, mel_length: Tensor) -> Dict[str, Tensor]:
        encoded, length = self.encoder(mel, mel_length.long())
        return {"encoder": encoded, "encoder_length": length.int()}


class DecoderProgram(nn.Module):
    def __init__(self, model: ParakeetTDT):
        super().__init__()
        self.decoder = model.decoder

    def forward(self, targets: Tensor, target_length: Tensor, h_in: Tensor, c_in: Tensor) -> Dict[str, Tensor]:
        output, hidden, cell = self.decoder(targets.long(), h_in.contiguous(), c_in.contiguous())
        return {"decoder": output.transpose(1, 2), "h_out": hidden, "c_out": cell}


class JointProgram(nn.Module):
    def __init__(self, model: ParakeetTDT, blank_id: int):
        super().__init__()
        self.joint = model.joint
        self.vocab_size = model.config.vocab_size
        self.blank_id = blank_id

    def forward(self, encoder_step: Tensor, decoder_step: Tensor) -> Dict[str, Tensor]:
        logits = self.joint(encoder_step.transpose(1, 2), decoder_step.transpose(1, 2))
        token, probability, duration = tdt_decision(logits, self.vocab_size)
        # The library names the blank by its own id; a vocabulary of another size maps onto it.
        token = torch.where(token == self.vocab_size, torch.full_like(token, self.blank_id), token)
        return {"token_id": token.int().view(1, 1, 1), "token_prob": probability.view(1, 1, 1),
                "duration": duration.int().view(1, 1, 1)}


def _bundle_specs(config: ParakeetConfig, metadata: dict) -> Dict[str, BundleSpec]:
    frames = WINDOW_SAMPLES // config.hop_length + 1
    encoder_frames = frames
    for _ in range(config.subsampling_stages):
        encoder_frames = (encoder_frames - 1) // 2 + 1
    mel = Feature("mel", "float32", [1, config.n_mels, frames], ranges=[[1, 1], [config.n_mels, config.n_mels], [1, -1]])
    mel_length = Feature("mel_length", "int32", [1])
    state = [2, 1, PREDICTION_WIDTH]
    return {
        "Preprocessor.mlmodelc": BundleSpec(
            inputs=[Feature("audio_signal", "float32", [1, WINDOW_SAMPLES], ranges=[[1, 1], [1, -1]]),
                    Feature("audio_length", "int32", [1])],
            outputs=[mel, mel_length], metadata=metadata),
        "Encoder.mlmodelc": BundleSpec(
            inputs=[mel, mel_length],
            outputs=[Feature("encoder", "float32", [1, ENCODER_WIDTH, encoder_frames],
                             ranges=[[1, 1], [ENCODER_WIDTH, ENCODER_WIDTH], [1, -1]]),
                     Feature("encoder_length", "int32", [1])],
            metadata=metadata),
        "Decoder.mlmodelc": BundleSpec(
            inputs=[Feature("targets", "int32", [1, 1]), Feature("target_length", "int32", [1]),
                    Feature("h_in", "float32", state), Feature("c_in", "float32", state)],
            outputs=[Feature("decoder", "float32", [1, PREDICTION_WIDTH, 1]),
                     Feature("h_out", "float32", state), Feature("c_out", "float32", state)],
            metadata=metadata),
        "JointDecision.mlmodelc": BundleSpec(
            inputs=[Feature("encoder_step", "float32", [1, ENCODER_WIDTH, 1]),
                    Feature("decoder_step", "float32", [1, PREDICTION_WIDTH, 1])],
            outputs=[Feature("token_id", "int32", [1, 1, 1]), Feature("token_prob", "float32", [1, 1, 1]),
                     Feature("duration", "int32", [1, 1, 1])],
            metadata=metadata),
    }


def programs(model: ParakeetTDT, blank_id: int, precision: str = "float32") -> Dict[str, torch.jit.ScriptModule]:
    """The four bundles' programs, sharing the model's layers. A `precision` other than float32
    replaces the layers of `model`'s encoder, prediction network and joint by reduced ones; the
    preprocessor stays float32."""
    modules = {
        "Preprocessor.mlmodelc": PreprocessorProgram(model),
        "Encoder.mlmodelc": EncoderProgram(model),
        "Decoder.mlmodelc": DecoderProgram(model),
        "JointDecision.mlmodelc": JointProgram(model, blank_id),
    }
    # In place: the model's own layers become the reduced ones.
    for bundle in ("Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"):
        apply_precision(modules[bundle], precision, onednn=bundle == "Encoder.mlmodelc")
    if precision.startswith("bfloat16"):
        for layer in model.encoder.layers:
            layer.self_attn.bfloat16_products = True
    return {name: torch.jit.script(module.eval()) for name, module in modules.items()}


# ---------------------------------------------------------------------------------------------
# The command


def model_version(vocab_size: int, requested: Optional[str], name: str) -> str:
    known = VOCABULARY_SIZES.get(vocab_size)
    if requested is None:
        if known is None:
            raise ModelToolError(f"{name}: a vocabulary of {vocab_size} pieces is neither v2 (1024) nor v3 (8192); "
                                 "give --version")
        return known
    if known is not None and known != requested:
        raise ModelToolError(f"{name}: --version {requested} does not fit a vocabulary of {vocab_size} pieces ({known})")
    return requested


def vocabulary(checkpoint: Checkpoint, config: ParakeetConfig) -> List[str]:
    name = checkpoint.path.name
    listed = checkpoint.config.get("labels") or (checkpoint.config.get("joint") or {}).get("vocabulary")
    pieces = checkpoint.pieces if checkpoint.pieces is not None else listed
    if pieces is None:
        raise ModelToolError(f"{name}: neither a tokenizer model nor a vocabulary list in the checkpoint")
    if len(pieces) != config.vocab_size:
        raise ModelToolError(f"{name}: the tokenizer has {len(pieces)} pieces, the joint {config.vocab_size}")
    if listed is not None and checkpoint.pieces is not None and list(listed) != list(checkpoint.pieces):
        warn(f"{name}: the configuration's vocabulary differs from the tokenizer's pieces; using the tokenizer")
    if config.vocab_size == 8192:
        misplaced = [f'"{piece}" at {pieces.index(piece) if piece in pieces else "no id"} (not {index})'
                     for piece, index in SENTENCE_END_IDS.items() if index >= len(pieces) or pieces[index] != piece]
        if misplaced:
            warn(f"{name}: sentence ends are not where the decoder expects them: " + ", ".join(misplaced))
    return [str(piece) for piece in pieces]


def cache_directory(version: str) -> Path:
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ.get("HOME", "~"), ".local", "share")
    return Path(base) / "Tervane" / "Models" / CACHE_FOLDERS[version]


def convert(checkpoint_path: Path, output: Optional[Path], into_cache: bool = False, precision: str = "float32",
            version: Optional[str] = None) -> Path:
    checkpoint = read_checkpoint(Path(checkpoint_path))
    name = checkpoint.path.name
    model = build_model(checkpoint)
    config = model.config
    version = model_version(config.vocab_size, version, name)
    pieces = vocabulary(checkpoint, config)
    del checkpoint.state  # the model holds its own copy now

    target = cache_directory(version) if into_cache else Path(output)
    blank_id = LIBRARY_BLANK[version]
    metadata = {
        "source": name,
        "sourceSHA256": checkpoint.sha256,
        "converter": CONVERTER_VERSION,
        "precision": PRECISIONS[precision],
        "modelVersion": version,
        "vocabularySize": config.vocab_size,
        "blankId": blank_id,
        "encoderBias": config.use_bias,
    }
    specs = _bundle_specs(config, metadata)
    with torch.no_grad():
        for bundle, program in programs(model, blank_id, precision).items():
            write_bundle(target, bundle, program, specs[bundle])
    text = json.dumps({str(index): piece for index, piece in enumerate(pieces)}, ensure_ascii=False)
    temporary = target / ".parakeet_vocab.json.partial"
    temporary.write_text(text, encoding="utf-8")
    os.replace(temporary, target / "parakeet_vocab.json")
    return target


def run(args: argparse.Namespace) -> None:
    if args.into_cache == (args.outdir is not None):
        raise ModelToolError("give either OUTDIR or --into-cache")
    if args.half and args.precision not in ("float32", "float16-weights"):
        raise ModelToolError(f"--half and --precision {args.precision} ask for different precisions")
    precision = "float16-weights" if args.half else args.precision
    target = convert(Path(args.checkpoint), Path(args.outdir) if args.outdir else None,
                     into_cache=args.into_cache, precision=precision, version=args.version)
    print(f"wrote {target}", file=sys.stderr)


def register(subparsers) -> None:
    parser = subparsers.add_parser(
        "parakeet", help="Parakeet TDT 0.6B v2/v3 .nemo checkpoint -> the four recognition bundles",
        description="Converts a Parakeet TDT .nemo checkpoint into Preprocessor, Encoder, Decoder and "
                    "JointDecision bundles and parakeet_vocab.json.")
    parser.add_argument("checkpoint", metavar="CHECKPOINT.nemo")
    parser.add_argument("outdir", metavar="OUTDIR", nargs="?", help="directory to write (created)")
    parser.add_argument("--into-cache", action="store_true",
                        help="write into the library's model cache folder of the model's version")
    add_precision_argument(parser)
    parser.add_argument("--half", action="store_true", help="the same as --precision float16-weights")
    parser.add_argument("--version", choices=sorted(LIBRARY_BLANK),
                        help="model version, needed only when the vocabulary size does not tell it")
    parser.set_defaults(func=run)
