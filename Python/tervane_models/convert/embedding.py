"""``convert embedding pytorch_model.bin OUTDIR``: the WeSpeaker ResNet34 speaker embedding
(pyannote's packaging, or WeSpeaker's own state dict) into "FBank.mlmodelc" and
"Embedding.mlmodelc" for the offline diarizer and "wespeaker_v2.mlmodelc" for the online one."""

from __future__ import annotations

import argparse
import copy
import re
from pathlib import Path
from typing import Dict, Tuple

import torch

from tervane_models.architectures import wespeaker
from tervane_models.architectures.wespeaker import (PoolingProgram, ResNet, ResNetConfig, TrunkProgram,
                                                    WaveformEmbeddingProgram)
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.checkpoints import (framework_class, load_checkpoint, load_into, source_metadata,
                                        state_dict_of)
from tervane_models.convert.precision import PRECISIONS, add_precision_argument, apply_precision
from tervane_models.errors import ModelToolError

FBANK_BUNDLE = "FBank.mlmodelc"
EMBEDDING_BUNDLE = "Embedding.mlmodelc"
ONLINE_BUNDLE = "wespeaker_v2.mlmodelc"
WINDOW = 160000
SEGMENTATION_FRAMES = 589
ONLINE_ROWS = 3
ARCHITECTURE = "WeSpeakerResNet34"


def resnet_tensors(checkpoint, path: Path) -> Tuple[Dict[str, torch.Tensor], str]:
    """The ResNet's tensors without prefix and the layout they came in ("pyannote" or
    "wespeaker"). WeSpeaker's training head ``projection.*`` is dropped."""
    architecture = framework_class(checkpoint)
    if architecture and architecture != ARCHITECTURE:
        raise ModelToolError(f"{path}: a checkpoint of {architecture}, not of {ARCHITECTURE}")
    tensors = state_dict_of(checkpoint, path)
    if any(name.startswith("resnet.") for name in tensors):
        layout = "pyannote"
        tensors = {name[len("resnet."):]: t for name, t in tensors.items() if name.startswith("resnet.")}
    else:
        layout = "wespeaker"
        tensors = {name: t for name, t in tensors.items() if not name.startswith("projection.")}
    if "conv1.weight" not in tensors or "seg_1.weight" not in tensors:
        raise ModelToolError(f"{path}: not a WeSpeaker ResNet checkpoint (no conv1.weight or seg_1.weight)")
    return tensors, layout


def config_from(tensors: Dict[str, torch.Tensor]) -> ResNetConfig:
    blocks = tuple(len({m.group(1) for m in (re.fullmatch(rf"layer{k}\.(\d+)\.conv1\.weight", n) for n in tensors) if m})
                   for k in range(1, 5))
    return ResNetConfig(base_channels=int(tensors["conv1.weight"].shape[0]), blocks=blocks,
                        embedding=int(tensors["seg_1.weight"].shape[0]))


def load(path: Path) -> Tuple[ResNet, str]:
    path = Path(path)
    tensors, layout = resnet_tensors(load_checkpoint(path), path)
    config = config_from(tensors)
    if config.embedding != 256:
        raise ModelToolError(f"{path}: the embedding has {config.embedding} values; the diarizers take 256")
    model = ResNet(config)
    load_into(model, tensors, path)
    return model.eval(), layout


def write_bundles(resnet: ResNet, outdir: Path, metadata: Dict[str, str],
                  precision: str = "float32") -> Tuple[Path, Path, Path]:
    """The offline pair (trunk per window, pooling per local speaker) and the online bundle, from
    a copy of `resnet` with its batch normalisations folded and the layers in `precision`."""
    values, frames = wespeaker.trunk_shape(resnet.config, WINDOW)
    resnet = apply_precision(wespeaker.fold_batch_norms(copy.deepcopy(resnet).eval()), precision)
    metadata = {**metadata, "precision": PRECISIONS[precision]}
    with torch.no_grad():
        trunk = torch.jit.script(TrunkProgram(resnet))
        pooling = torch.jit.script(PoolingProgram(resnet))
        online = torch.jit.script(WaveformEmbeddingProgram(resnet))
    return (
        write_bundle(outdir, FBANK_BUNDLE, trunk, BundleSpec(
            inputs=[Feature("audio", "float32", [1, 1, WINDOW])],
            outputs=[Feature("fbank_features", "float32", [1, values, frames])],
            metadata={**metadata, "stage": "filter bank and convolutional trunk, once per window"})),
        write_bundle(outdir, EMBEDDING_BUNDLE, pooling, BundleSpec(
            inputs=[Feature("fbank_features", "float32", [1, values, frames]),
                    Feature("weights", "float32", [1, SEGMENTATION_FRAMES])],
            outputs=[Feature("embedding", "float32", [1, 256])],
            metadata={**metadata, "stage": "weighted statistics pooling and projection, once per local speaker"})),
        write_bundle(outdir, ONLINE_BUNDLE, online, BundleSpec(
            inputs=[Feature("waveform", "float32", [ONLINE_ROWS, WINDOW]),
                    Feature("mask", "float32", [ONLINE_ROWS, SEGMENTATION_FRAMES],
                            ranges=[[ONLINE_ROWS, ONLINE_ROWS], [1, -1]])],
            outputs=[Feature("embedding", "float32", [ONLINE_ROWS, 256])], metadata=metadata)),
    )


def convert(source: Path, outdir: Path, precision: str = "float32") -> Tuple[Path, Path, Path]:
    resnet, layout = load(source)
    metadata = {**source_metadata(source), "model": "WeSpeaker ResNet34 speaker embedding",
                "checkpointLayout": layout}
    return write_bundles(resnet, outdir, metadata, precision)


def run(args: argparse.Namespace) -> None:
    for target in convert(args.checkpoint, args.outdir, args.precision):
        print(f"wrote {target}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("embedding", help="WeSpeaker ResNet34 -> the filter-bank and embedding bundles")
    parser.add_argument("checkpoint", type=Path, help="pytorch_model.bin (pyannote) or WeSpeaker's avg_model.pt")
    parser.add_argument("outdir", type=Path)
    add_precision_argument(parser)
    parser.set_defaults(func=run)
