"""``replica segmentation|embedding|plda|community-1 [--size full|tiny] OUT``: random-weight
files in the published layouts of the diarization checkpoints, with a fixed seed.

The pyannote checkpoints are written as pyannote saves them: a dict holding the state dict,
the framework's record (versions with a pickled ``TorchVersion``, the architecture, the task's
``Specifications`` with its ``Problem`` and ``Resolution`` enums, all under their published
module names) and the training bookkeeping, so that reading them exercises the same
restricted unpickling as the published files. Full size has the published tensor shapes; tiny
keeps every name and the shapes the diarizers rely on (7 classes, 256-value embeddings) with
narrow layers, so that it builds and converts in seconds.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import math
import sys
import types
from pathlib import Path
from typing import Dict

import numpy as np
import torch

from tervane_models.architectures.pyannet import PyanNet, PyanNetConfig
from tervane_models.architectures.wespeaker import ResNet, ResNetConfig
from tervane_models.checkpoints import FRAMEWORK_TASK_MODULE, Problem, Resolution, Specifications
from tervane_models.errors import ModelToolError

SEED = 20231113
SEGMENTATION = {"full": PyanNetConfig(), "tiny": PyanNetConfig(lstm_hidden=16, lstm_layers=2, linear_hidden=16)}
EMBEDDING = {"full": ResNetConfig(), "tiny": ResNetConfig(base_channels=4)}
# Rows of WeSpeaker's training head (VoxCeleb2 dev speakers at full size).
PROJECTION_ROWS = {"full": 5994, "tiny": 10}
# Enum values of the framework's task description.
MONO_LABEL_CLASSIFICATION, REPRESENTATION = 1, 3
FRAME, CHUNK = 1, 2


@contextlib.contextmanager
def _framework_modules():
    """Makes the stand-in classes importable under their published module names while a
    checkpoint is written (pickle looks a class up by module and name)."""
    names = FRAMEWORK_TASK_MODULE.split(".")
    added = []
    for depth in range(1, len(names) + 1):
        name = ".".join(names[:depth])
        if name not in sys.modules:
            sys.modules[name] = types.ModuleType(name)
            added.append(name)
    task = sys.modules[FRAMEWORK_TASK_MODULE]
    previous = {attribute: getattr(task, attribute, None) for attribute in ("Specifications", "Problem", "Resolution")}
    task.Specifications, task.Problem, task.Resolution = Specifications, Problem, Resolution
    try:
        yield
    finally:
        for attribute, value in previous.items():
            if value is None:
                delattr(task, attribute)
            else:
                setattr(task, attribute, value)
        for name in added:
            del sys.modules[name]


def _specifications(problem: int, resolution: int, duration: float, classes) -> Specifications:
    specifications = Specifications()
    specifications.state = {
        "problem": Problem(problem), "resolution": Resolution(resolution), "duration": duration,
        "min_duration": None, "warm_up": (0.0, 0.0), "classes": classes,
        "powerset_max_classes": 2 if classes else None, "permutation_invariant": bool(classes)}
    return specifications


def _framework_record(module: str, cls: str, specifications: Specifications) -> dict:
    from torch.torch_version import TorchVersion

    return {"versions": {"torch": TorchVersion("2.0.1"), "pyannote.audio": "3.0.0"},
            "architecture": {"module": module, "class": cls}, "specifications": specifications}


def _save(checkpoint, path: Path) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with _framework_modules():
        torch.save(checkpoint, str(path))
    return path


def _randomise_sinc(model: PyanNet, generator: torch.Generator) -> None:
    # Bands spread over the spectrum, as a trained front end has them.
    bank = model.sincnet.conv1d[0].filterbank
    edges = torch.linspace(30.0, 7000.0, bank.low_hz_.shape[0] + 1)
    with torch.no_grad():
        bank.low_hz_.copy_((edges[:-1] + 20 * torch.rand(edges.shape[0] - 1, generator=generator)).view(-1, 1))
        bank.band_hz_.copy_((edges[1:] - edges[:-1]).view(-1, 1))


def _randomise_batch_norms(module: torch.nn.Module, generator: torch.Generator) -> None:
    for norm in module.modules():
        if isinstance(norm, torch.nn.BatchNorm2d):
            count = norm.num_features
            with torch.no_grad():
                norm.weight.copy_(1 + 0.1 * torch.randn(count, generator=generator))
                norm.bias.copy_(0.1 * torch.randn(count, generator=generator))
                norm.running_mean.copy_(0.1 * torch.randn(count, generator=generator))
                norm.running_var.copy_(0.5 + torch.rand(count, generator=generator))
                norm.num_batches_tracked.fill_(1000)


def segmentation_checkpoint(size: str) -> dict:
    config = SEGMENTATION[size]
    torch.manual_seed(SEED)
    model = PyanNet(config)
    _randomise_sinc(model, torch.Generator().manual_seed(SEED))
    # A trained model mostly hears one speaker at a time: lean the classifier towards the
    # first two single-speaker classes, so that local speakers reach the activity at which the
    # diarizers embed them (random weights alone keep every speaker's share below one half).
    with torch.no_grad():
        model.classifier.bias.copy_(torch.tensor([0.0, 3.0, 2.5, -1.0, -1.0, -1.0, -1.0]))
    state = collections.OrderedDict((name, tensor.detach().clone()) for name, tensor in model.state_dict().items())
    return {
        "epoch": 0, "global_step": 0, "pytorch-lightning_version": "2.0.7",
        "state_dict": state,
        "hyper_parameters": {"sample_rate": 16000, "num_channels": 1, "sincnet": {"stride": config.sinc_stride},
                             "lstm": {"hidden_size": config.lstm_hidden, "num_layers": config.lstm_layers,
                                      "bidirectional": config.lstm_bidirectional, "monolithic": True,
                                      "dropout": 0.0},
                             "linear": {"hidden_size": config.linear_hidden, "num_layers": config.linear_layers}},
        "pyannote.audio": _framework_record(
            "pyannote.audio.models.segmentation.PyanNet", "PyanNet",
            _specifications(MONO_LABEL_CLASSIFICATION, FRAME, 10.0, ["speaker#1", "speaker#2", "speaker#3"])),
    }


def resnet_state(size: str) -> Dict[str, torch.Tensor]:
    torch.manual_seed(SEED + 1)
    model = ResNet(EMBEDDING[size])
    _randomise_batch_norms(model, torch.Generator().manual_seed(SEED + 1))
    return collections.OrderedDict((name, tensor.detach().clone()) for name, tensor in model.state_dict().items())


def embedding_checkpoint(size: str, layout: str = "pyannote"):
    state = resnet_state(size)
    if layout == "wespeaker":
        generator = torch.Generator().manual_seed(SEED + 2)
        state["projection.weight"] = 0.05 * torch.randn(PROJECTION_ROWS[size], 256, generator=generator)
        return state
    return {
        "pytorch-lightning_version": "2.1.0",
        "state_dict": collections.OrderedDict((f"resnet.{name}", tensor) for name, tensor in state.items()),
        "pyannote.audio": _framework_record("pyannote.audio.models.embedding.wespeaker", "WeSpeakerResNet34",
                                            _specifications(REPRESENTATION, CHUNK, 5.0, None)),
    }


def plda_arrays():
    """(xvec_transform arrays, plda arrays), float32 as published; ``tr`` invertible, ``psi``
    positive."""
    rng = np.random.default_rng(SEED + 3)
    transform = {"mean1": 0.1 * rng.standard_normal(256), "mean2": 0.1 * rng.standard_normal(128),
                 "lda": rng.standard_normal((256, 128)) / math.sqrt(256)}
    # A well-conditioned invertible tr: an orthogonal matrix scaled per row.
    orthogonal, _ = np.linalg.qr(rng.standard_normal((128, 128)))
    plda = {"mu": 0.05 * rng.standard_normal(128), "tr": orthogonal * rng.uniform(0.5, 2.0, (128, 1)),
            "psi": np.sort(rng.uniform(0.05, 20.0, 128))[::-1]}
    as32 = lambda arrays: {name: np.asarray(value, dtype=np.float32) for name, value in arrays.items()}
    return as32(transform), as32(plda)


def write_segmentation(out: Path, size: str) -> Path:
    return _save(segmentation_checkpoint(size), out)


def write_embedding(out: Path, size: str, layout: str = "pyannote") -> Path:
    return _save(embedding_checkpoint(size, layout), out)


def write_plda(folder: Path) -> tuple:
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    transform, plda = plda_arrays()
    np.savez(folder / "xvec_transform.npz", **transform)
    np.savez(folder / "plda.npz", **plda)
    return folder / "xvec_transform.npz", folder / "plda.npz"


def write_community1(folder: Path, size: str) -> Path:
    folder = Path(folder)
    write_segmentation(folder / "segmentation" / "pytorch_model.bin", size)
    write_embedding(folder / "embedding" / "pytorch_model.bin", size)
    write_plda(folder / "plda")
    (folder / "config.yaml").write_text(
        "pipeline:\n  name: pyannote.audio.pipelines.SpeakerDiarization\n  params:\n"
        "    segmentation: $model/segmentation\n    embedding: $model/embedding\n    plda: $model/plda\n"
        "    clustering: VBxClustering\n"
        "params:\n  clustering:\n    threshold: 0.6\n    Fa: 0.07\n    Fb: 0.8\n"
        "  segmentation:\n    min_duration_off: 0.0\n", encoding="utf-8")
    return folder


def run(args: argparse.Namespace) -> None:
    if args.model == "segmentation":
        target = write_segmentation(args.out, args.size)
    elif args.model == "embedding":
        target = write_embedding(args.out, args.size, args.layout)
    elif args.model == "plda":
        target = write_plda(args.out)[0].parent
    elif args.model == "community-1":
        target = write_community1(args.out, args.size)
    else:  # pragma: no cover - argparse refuses other names
        raise ModelToolError(f"unknown replica {args.model}")
    print(f"wrote {target}")


def register(subparsers) -> None:
    helps = {"segmentation": "pyannote segmentation-3.0 pytorch_model.bin (OUT is the file)",
             "embedding": "WeSpeaker ResNet34 pytorch_model.bin (OUT is the file)",
             "plda": "xvec_transform.npz and plda.npz (OUT is their folder)",
             "community-1": "a speaker-diarization-community-1 folder (OUT is the folder)"}
    for name, help_text in helps.items():
        parser = subparsers.add_parser(name, help=help_text)
        if name != "plda":
            parser.add_argument("--size", choices=("full", "tiny"), default="full")
        if name == "embedding":
            parser.add_argument("--layout", choices=("pyannote", "wespeaker"), default="pyannote",
                                help="pyannote's packaging (default) or WeSpeaker's own state dict")
        parser.add_argument("out", type=Path)
        parser.set_defaults(func=run)
