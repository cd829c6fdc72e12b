"""``convert community-1 FOLDER OUTDIR``: a downloaded speaker-diarization-community-1 folder
into a complete diarization model directory in one step.

The folder holds ``segmentation/pytorch_model.bin``, ``embedding/pytorch_model.bin`` and
``plda/xvec_transform.npz`` with ``plda/plda.npz``. The directory written holds what the tool's
``--diarizer-models`` takes (Segmentation, FBank, Embedding, PldaRho and plda-parameters.json)
and the online diarizer's two bundles. ``--into-cache`` writes it where the library's loaders
look: the application-support folder / "Tervane" / "Models" / "speaker-diarization-coreml".
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import List, Optional

from tervane_models.convert import embedding, plda, segmentation
from tervane_models.convert.precision import add_precision_argument
from tervane_models.errors import ModelToolError

CACHE_FOLDER = "speaker-diarization-coreml"
SOURCES = {
    "segmentation": Path("segmentation") / "pytorch_model.bin",
    "embedding": Path("embedding") / "pytorch_model.bin",
    "xvec_transform": Path("plda") / "xvec_transform.npz",
    "plda": Path("plda") / "plda.npz",
}


def cache_directory() -> Path:
    """The folder the library's diarizer loaders read from."""
    data = os.environ.get("XDG_DATA_HOME") or str(Path(os.environ.get("HOME", "")) / ".local" / "share")
    return Path(data) / "Tervane" / "Models" / CACHE_FOLDER


def convert(folder: Path, outdir: Path, precision: str = "float32") -> List[Path]:
    folder = Path(folder)
    if not folder.is_dir():
        raise ModelToolError(f"{folder}: no such folder")
    missing = [str(relative) for relative in SOURCES.values() if not (folder / relative).is_file()]
    if missing:
        raise ModelToolError(f"{folder}: not a speaker-diarization-community-1 folder (missing {', '.join(missing)})")
    written = list(segmentation.convert(folder / SOURCES["segmentation"], outdir, precision))
    written += embedding.convert(folder / SOURCES["embedding"], outdir, precision)
    written += plda.convert(folder / SOURCES["xvec_transform"], folder / SOURCES["plda"], outdir)
    return written


def run(args: argparse.Namespace) -> None:
    outdir: Optional[Path] = args.outdir
    if args.into_cache:
        if outdir is not None:
            raise ModelToolError("give OUTDIR or --into-cache, not both")
        outdir = cache_directory()
    elif outdir is None:
        raise ModelToolError("give OUTDIR or --into-cache")
    for target in convert(args.folder, outdir, args.precision):
        print(f"wrote {target}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("community-1", help="speaker-diarization-community-1 folder -> a diarization "
                                                       "model directory")
    parser.add_argument("folder", type=Path, help="the downloaded speaker-diarization-community-1 folder")
    parser.add_argument("outdir", type=Path, nargs="?", help="the directory to write")
    parser.add_argument("--into-cache", action="store_true",
                        help="write into the library's model cache instead of OUTDIR")
    add_precision_argument(parser)
    parser.set_defaults(func=run)
