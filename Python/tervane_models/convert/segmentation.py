"""``convert segmentation pytorch_model.bin OUTDIR``: pyannote segmentation-3.0 into the offline
"Segmentation.mlmodelc" and the online "pyannote_segmentation.mlmodelc"."""

from __future__ import annotations

import argparse
import re
from pathlib import Path
from typing import Dict, Tuple

import torch

from tervane_models.architectures.pyannet import PyanNet, PyanNetConfig, SegmentationProgram, frame_count
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.checkpoints import (framework_class, load_checkpoint, load_into, source_metadata,
                                        state_dict_of)
from tervane_models.convert.precision import PRECISIONS, add_precision_argument, apply_precision
from tervane_models.errors import ModelToolError

OFFLINE_BUNDLE = "Segmentation.mlmodelc"
ONLINE_BUNDLE = "pyannote_segmentation.mlmodelc"
WINDOW = 160000
MAX_BATCH = 32
ARCHITECTURE = "PyanNet"


def config_from(tensors: Dict[str, torch.Tensor], path: Path) -> PyanNetConfig:
    """The network's sizes, read from the tensors themselves."""
    if "lstm.weight_hh_l0" not in tensors or "classifier.weight" not in tensors:
        raise ModelToolError(f"{path}: not a PyanNet segmentation checkpoint (no lstm.weight_hh_l0 or classifier.weight)")
    layers = sum(1 for name in tensors if re.fullmatch(r"lstm\.weight_ih_l\d+", name))
    linear_layers = sum(1 for name in tensors if re.fullmatch(r"linear\.\d+\.weight", name))
    linear_hidden = tensors["linear.0.weight"].shape[0] if linear_layers else 0
    return PyanNetConfig(lstm_hidden=int(tensors["lstm.weight_hh_l0"].shape[1]), lstm_layers=layers,
                         lstm_bidirectional="lstm.weight_ih_l0_reverse" in tensors,
                         linear_hidden=int(linear_hidden), linear_layers=linear_layers,
                         classes=int(tensors["classifier.weight"].shape[0]))


def load(path: Path) -> Tuple[PyanNet, dict]:
    """The network of a segmentation checkpoint, and the checkpoint's own record."""
    path = Path(path)
    checkpoint = load_checkpoint(path)
    architecture = framework_class(checkpoint)
    if architecture and architecture != ARCHITECTURE:
        raise ModelToolError(f"{path}: a checkpoint of {architecture}, not of {ARCHITECTURE}")
    tensors = state_dict_of(checkpoint, path)
    config = config_from(tensors, path)
    hyper = checkpoint.get("hyper_parameters") if isinstance(checkpoint, dict) else None
    if isinstance(hyper, dict) and isinstance(hyper.get("sincnet"), dict):
        config = PyanNetConfig(**{**config.__dict__, "sinc_stride": int(hyper["sincnet"].get("stride", 10))})
    if config.classes != 7:
        raise ModelToolError(f"{path}: the classifier has {config.classes} classes; the diarizers take the "
                             "7 powerset classes of 3 speakers")
    model = PyanNet(config)
    load_into(model, tensors, path)
    return model.eval(), checkpoint


def convert(source: Path, outdir: Path, precision: str = "float32") -> Tuple[Path, Path]:
    """The two bundles; a reduced `precision` touches the convolution and linear layers (the
    LSTM, where most of the time goes, stays float32)."""
    model, _ = load(source)
    frames = frame_count(WINDOW, model.config.sinc_stride)
    with torch.no_grad():
        program = torch.jit.script(SegmentationProgram(apply_precision(model, precision)))
    metadata = {**source_metadata(source), "model": "pyannote segmentation-3.0 (PyanNet)",
                "output": "log-probabilities of the 7 powerset classes", "precision": PRECISIONS[precision]}
    offline = write_bundle(outdir, OFFLINE_BUNDLE, program, BundleSpec(
        inputs=[Feature("audio", "float32", [1, 1, WINDOW], ranges=[[1, MAX_BATCH], [1, 1], [WINDOW, WINDOW]])],
        outputs=[Feature("segments", "float32", [1, frames, 7])], metadata=metadata))
    online = write_bundle(outdir, ONLINE_BUNDLE, program, BundleSpec(
        inputs=[Feature("audio", "float32", [1, 1, WINDOW])],
        outputs=[Feature("segments", "float32", [1, frames, 7])], metadata=metadata))
    return offline, online


def run(args: argparse.Namespace) -> None:
    for target in convert(args.checkpoint, args.outdir, args.precision):
        print(f"wrote {target}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("segmentation", help="pyannote segmentation-3.0 -> the segmentation bundles")
    parser.add_argument("checkpoint", type=Path, help="pytorch_model.bin")
    parser.add_argument("outdir", type=Path)
    add_precision_argument(parser)
    parser.set_defaults(func=run)
