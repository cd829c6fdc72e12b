"""Writes compiled model bundles in the layout the library's runtime loads.

A bundle is a directory (``Encoder.mlmodelc``) holding ``coremldata.bin``, a JSON manifest, and
``model.pt``, a TorchScript program whose ``forward`` takes the declared inputs by name and
returns ``Dict[str, Tensor]`` with the declared outputs.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

import torch

FORMAT_NAME = "tervane-model-bundle"
FORMAT_VERSION = 1
PROGRAM_FILE = "model.pt"
MANIFEST_FILE = "coremldata.bin"

_DATA_TYPES = ("float32", "float16", "double", "int32")


@dataclass(frozen=True)
class Feature:
    """One input or output: its name, element type, default shape and optional constraint.

    ``ranges`` holds an inclusive ``(lower, upper)`` per dimension, upper -1 for unbounded;
    ``enumerated`` lists the allowed shapes. At most one of them is given.
    """

    name: str
    data_type: str
    shape: Sequence[int]
    ranges: Optional[Sequence[Sequence[int]]] = None
    enumerated: Optional[Sequence[Sequence[int]]] = None

    def to_json(self) -> dict:
        if self.data_type not in _DATA_TYPES:
            raise ValueError(f"feature {self.name}: unknown data type {self.data_type}")
        entry = {"name": self.name, "type": "multiArray", "dataType": self.data_type,
                 "shape": [int(size) for size in self.shape]}
        if self.ranges is not None and self.enumerated is not None:
            raise ValueError(f"feature {self.name}: give ranges or enumerated shapes, not both")
        if self.ranges is not None:
            if len(self.ranges) != len(self.shape):
                raise ValueError(f"feature {self.name}: one range per dimension")
            entry["shapeConstraint"] = {"type": "range",
                                        "sizeRangeForDimension": [[int(lo), int(hi)] for lo, hi in self.ranges]}
        elif self.enumerated is not None:
            entry["shapeConstraint"] = {"type": "enumerated",
                                        "enumeratedShapes": [[int(s) for s in shape] for shape in self.enumerated]}
        return entry


@dataclass
class BundleSpec:
    """Everything a bundle holds besides its program."""

    inputs: Sequence[Feature]
    outputs: Sequence[Feature]
    metadata: dict = field(default_factory=dict)


def write_bundle(directory: Path, name: str, program: torch.jit.ScriptModule, spec: BundleSpec) -> Path:
    """Writes ``directory/name`` (``name`` ends in ``.mlmodelc``) and returns its path.

    The bundle is assembled in a sibling temporary folder and renamed into place, so a failure
    never leaves half a bundle and an existing one is replaced whole.
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / name
    manifest = {
        "format": FORMAT_NAME,
        "formatVersion": FORMAT_VERSION,
        "engine": "torchscript",
        "program": PROGRAM_FILE,
        "inputs": [feature.to_json() for feature in spec.inputs],
        "outputs": [feature.to_json() for feature in spec.outputs],
        "metadata": {str(key): str(value) for key, value in spec.metadata.items()},
    }
    staging = Path(tempfile.mkdtemp(prefix=f".{name}.", dir=directory))
    try:
        staging.chmod(0o755)  # mkdtemp's 0700 would keep the bundle from other users
        torch.jit.save(program, str(staging / PROGRAM_FILE))
        (staging / MANIFEST_FILE).write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")
        if target.exists():
            shutil.rmtree(target)
        os.replace(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return target


def read_manifest(bundle: Path) -> dict:
    return json.loads((Path(bundle) / MANIFEST_FILE).read_text(encoding="utf-8"))
