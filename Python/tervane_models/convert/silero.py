"""``convert silero-vad silero_vad.onnx OUTDIR``: the published v5 ONNX file into the VAD bundle.

The v5 file has no graph initialisers: its weights are constant nodes inside the two branches
of a top-level ``If`` on the sample rate. The 16 kHz branch's constants are read into
``SileroVad`` and its operators checked against what the module computes.
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Dict

import numpy as np
import torch

from tervane_models.architectures.silero import (CONTEXT, ENCODER, HOP, STATE, SileroVad, SileroVadBlock)
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.checkpoints import load_into, source_metadata
from tervane_models.errors import ModelToolError

BUNDLE_NAME = "silero-vad-unified-256ms-v6.0.0.mlmodelc"
BLOCK = 4096

# The published constant names (after the branch prefix) and the module's own.
_NAMES = {
    "stft.forward_basis_buffer": "stft_basis",
    "decoder.rnn.weight_ih": "rnn.weight_ih",
    "decoder.rnn.weight_hh": "rnn.weight_hh",
    "decoder.rnn.bias_ih": "rnn.bias_ih",
    "decoder.rnn.bias_hh": "rnn.bias_hh",
    "decoder.decoder.2.weight": "head.weight",
    "decoder.decoder.2.bias": "head.bias",
    **{f"encoder.{i}.reparam_conv.{p}": f"encoder.{i}.{p}" for i in range(len(ENCODER)) for p in ("weight", "bias")},
}


def _load_onnx(path: Path):
    import onnx

    if not path.is_file():
        raise ModelToolError(f"{path}: no such file")
    try:
        return onnx.load(str(path))
    except Exception as error:  # the parser raises several unrelated types
        raise ModelToolError(f"{path}: not an ONNX model ({error})") from error


def _branch_16k(model, path: Path):
    """The sub-graph the top-level ``If`` runs when the sample rate equals 16000."""
    from onnx import numpy_helper

    graph = model.graph
    if len(graph.initializer) != 0:
        raise ModelToolError(f"{path}: has graph initialisers; not the v5 Silero VAD layout")
    constants = {node.output[0]: numpy_helper.to_array(node.attribute[0].t)
                 for node in graph.node if node.op_type == "Constant"}
    for node in graph.node:
        if node.op_type != "If":
            continue
        condition = next((n for n in graph.node if node.input[0] in n.output), None)
        if condition is None or condition.op_type != "Equal" or "sr" not in condition.input:
            continue
        other = [name for name in condition.input if name != "sr"]
        rate = constants.get(other[0]) if other else None
        if rate is None or int(np.asarray(rate).reshape(-1)[0]) != 16000:
            continue
        branches = {attribute.name: attribute.g for attribute in node.attribute}
        return branches["then_branch"]
    raise ModelToolError(f"{path}: no branch on sr == 16000; not the v5 Silero VAD layout")


def _walk(graph):
    for node in graph.node:
        yield node
        for attribute in node.attribute:
            if attribute.type == attribute.GRAPH:
                yield from _walk(attribute.g)


def _check_operators(branch, path: Path) -> None:
    """The branch must compute what ``SileroVad`` computes: a reflecting pad, the STFT
    convolution with hop 128, the encoder's strides and an LSTM of 128."""
    from onnx import helper

    def attributes(node):
        return {a.name: helper.get_attribute_value(a) for a in node.attribute if a.type != a.GRAPH}

    nodes = list(_walk(branch))
    pads = [attributes(n).get("mode") for n in nodes if n.op_type == "Pad"]
    convs = [attributes(n) for n in nodes if n.op_type == "Conv"]
    lstms = [attributes(n) for n in nodes if n.op_type == "LSTM"]
    expected_strides = [HOP] + [stride for _, _, stride in ENCODER] + [1]
    found_strides = [list(c.get("strides", [1]))[0] for c in convs]
    problems = []
    if pads != [b"reflect"]:
        problems.append(f"pads {pads}")
    if found_strides != expected_strides:
        problems.append(f"convolution strides {found_strides}, expected {expected_strides}")
    if not lstms or any(l.get("hidden_size") != STATE for l in lstms):
        problems.append("LSTM size")
    if problems:
        raise ModelToolError(f"{path}: the 16 kHz graph differs from the v5 model: " + "; ".join(problems))


def read_weights(path: Path) -> Dict[str, torch.Tensor]:
    """The 16 kHz model's weights, by the module's names."""
    from onnx import numpy_helper

    path = Path(path)
    model = _load_onnx(path)
    branch = _branch_16k(model, path)
    _check_operators(branch, path)
    tensors = {}
    for node in branch.node:
        if node.op_type != "Constant":
            continue
        published = node.output[0].rsplit("__", 1)[-1]
        if published in _NAMES:
            tensors[_NAMES[published]] = torch.from_numpy(numpy_helper.to_array(node.attribute[0].t).copy())
    return tensors


def load(path: Path) -> SileroVad:
    vad = SileroVad()
    load_into(vad, read_weights(Path(path)), Path(path))
    return vad.eval()


def bundle_spec(metadata: dict) -> BundleSpec:
    return BundleSpec(
        inputs=[Feature("audio_input", "float32", [1, CONTEXT + BLOCK]),
                Feature("hidden_state", "float32", [1, STATE]),
                Feature("cell_state", "float32", [1, STATE])],
        outputs=[Feature("vad_output", "float32", [1, 1]),
                 Feature("new_hidden_state", "float32", [1, STATE]),
                 Feature("new_cell_state", "float32", [1, STATE])],
        metadata=metadata)


def convert(source: Path, outdir: Path, combine: str = "max") -> Path:
    vad = load(source)
    block = SileroVadBlock(vad, combine).eval()
    with torch.no_grad():
        program = torch.jit.script(block)
    metadata = {**source_metadata(source), "model": "Silero VAD v5 (16 kHz)",
                "blockCombination": combine, "licence": "MIT, Silero Team"}
    return write_bundle(Path(outdir), BUNDLE_NAME, program, bundle_spec(metadata))


def run(args: argparse.Namespace) -> None:
    target = convert(args.onnx, args.outdir, args.combine)
    print(f"wrote {target}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("silero-vad", help="Silero VAD v5 ONNX file -> the VAD bundle")
    parser.add_argument("onnx", type=Path, help="silero_vad.onnx (v5)")
    parser.add_argument("outdir", type=Path)
    parser.add_argument("--combine", choices=("max", "mean"), default="max",
                        help="how the eight window probabilities of a block become one (default: max)")
    parser.set_defaults(func=run)
