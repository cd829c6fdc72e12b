"""``convert plda xvec_transform.npz plda.npz OUTDIR``: the VBx pipeline's PLDA files into
"PldaRho.mlmodelc" and "plda-parameters.json"."""

from __future__ import annotations

import argparse
import base64
import json
import zipfile
from pathlib import Path
from typing import Dict, Tuple

import numpy as np
import torch

from tervane_models.architectures.plda import PldaParameters, PldaRho, setup
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.checkpoints import source_metadata
from tervane_models.errors import ModelToolError

RHO_BUNDLE = "PldaRho.mlmodelc"
PARAMETERS_FILE = "plda-parameters.json"
EMBEDDING = 256
RHO = 128
MAX_BATCH = 32

_TRANSFORM_SHAPES = {"mean1": (EMBEDDING,), "mean2": (RHO,), "lda": (EMBEDDING, RHO)}
_PLDA_SHAPES = {"mu": (RHO,), "tr": (RHO, RHO), "psi": (RHO,)}


def _read_npz(path: Path, shapes: Dict[str, tuple]) -> Dict[str, np.ndarray]:
    path = Path(path)
    if not path.is_file():
        raise ModelToolError(f"{path}: no such file")
    try:
        with np.load(str(path), allow_pickle=False) as archive:
            arrays = {name: np.asarray(archive[name]) for name in archive.files}
    except (ValueError, OSError, zipfile.BadZipFile) as error:
        raise ModelToolError(f"{path}: not a numpy .npz archive ({error})") from error
    for name, shape in shapes.items():
        if name not in arrays:
            raise ModelToolError(f"{path}: no array {name} (holds {', '.join(sorted(arrays)) or 'nothing'})")
        if tuple(arrays[name].shape) != shape:
            raise ModelToolError(f"{path}: array {name} has shape {list(arrays[name].shape)}, expected {list(shape)}")
        if not np.all(np.isfinite(arrays[name])):
            raise ModelToolError(f"{path}: array {name} holds values that are not finite")
    return arrays


def load(transform_path: Path, plda_path: Path) -> PldaParameters:
    transform = _read_npz(transform_path, _TRANSFORM_SHAPES)
    plda = _read_npz(plda_path, _PLDA_SHAPES)
    if np.any(plda["psi"] <= 0):
        raise ModelToolError(f"{plda_path}: psi must be positive")
    try:
        return setup(transform["mean1"], transform["mean2"], transform["lda"], plda["mu"], plda["tr"], plda["psi"], RHO)
    except np.linalg.LinAlgError as error:
        raise ModelToolError(f"{plda_path}: tr is not invertible or the PLDA covariances are not "
                             f"positive definite ({error})") from error


def parameters_document(parameters: PldaParameters) -> dict:
    """The JSON the library reads psi from: ``tensors.psi.data_base64``, packed little-endian
    float32."""
    psi = np.asarray(parameters.psi, dtype="<f4")
    return {"tensors": {"psi": {"shape": [int(psi.size)], "dtype": "float32",
                                "data_base64": base64.b64encode(psi.tobytes()).decode("ascii")}}}


def convert(transform_path: Path, plda_path: Path, outdir: Path) -> Tuple[Path, Path]:
    parameters = load(transform_path, plda_path)
    with torch.no_grad():
        program = torch.jit.script(PldaRho(parameters))
    metadata = {**source_metadata(transform_path, plda_path), "model": "VBx PLDA projection"}
    bundle = write_bundle(outdir, RHO_BUNDLE, program, BundleSpec(
        inputs=[Feature("embeddings", "float32", [1, EMBEDDING], ranges=[[1, MAX_BATCH], [EMBEDDING, EMBEDDING]])],
        outputs=[Feature("rho", "float32", [1, RHO])], metadata=metadata))
    document = Path(outdir) / PARAMETERS_FILE
    document.write_text(json.dumps(parameters_document(parameters)) + "\n", encoding="utf-8")
    return bundle, document


def run(args: argparse.Namespace) -> None:
    for target in convert(args.xvec_transform, args.plda, args.outdir):
        print(f"wrote {target}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("plda", help="VBx PLDA files -> the PLDA projection bundle and parameters")
    parser.add_argument("xvec_transform", type=Path, help="xvec_transform.npz")
    parser.add_argument("plda", type=Path, help="plda.npz")
    parser.add_argument("outdir", type=Path)
    parser.set_defaults(func=run)
