"""The trained small diarization models as the library's bundles, and their PLDA.

Segmentation, filter bank and embedding go through the same bundle programs and feature
contracts as the converted public models (offline "Segmentation", "FBank", "Embedding"; online
"pyannote_segmentation", "wespeaker_v2"), with linear and convolution weights stored in float16.

The PLDA is estimated here from the trained embeddings of the training speakers, computed on
10 s windows the way the diarizer computes them (the speaker's frames alone as pooling
weights). It is written in the published two-file layout (``xvec_transform.npz``: centring,
LDA to 128 values; ``plda.npz``: ``mu``, ``tr``, ``psi`` of a two-covariance model) and then
run through the PLDA converter, so the shipped projection is built exactly as a published one.
"""

from __future__ import annotations

import copy
import random
import tempfile
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch

from tervane_models.architectures import wespeaker
from tervane_models.architectures.pyannet import PyanNet, SegmentationProgram, frame_count
from tervane_models.architectures.wespeaker import FilterBank, ResNet
from tervane_models.bundle import BundleSpec, Feature, write_bundle
from tervane_models.convert import embedding as embedding_converter
from tervane_models.convert import plda as plda_converter
from tervane_models.convert import segmentation as segmentation_converter
from tervane_models.convert.precision import PRECISIONS, apply_precision
from tervane_models.data import conversations
from tervane_models.training.diarization import embedding_snippet

EMBEDDING = 256
LDA_DIMENSION = 128


# ---------------------------------------------------------------------------------------------
# PLDA


def _generalised_eigh(between: np.ndarray, within: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Eigenvalues (descending) and W-normalised eigenvectors (columns) of B v = lambda W v."""
    # A floor on the within-class variances keeps psi bounded when few windows per speaker exist.
    within = within + np.eye(within.shape[0]) * 1e-3 * np.trace(within) / within.shape[0]
    lower = np.linalg.cholesky(within)
    inverse = np.linalg.inv(lower)
    values, vectors = np.linalg.eigh(inverse @ between @ inverse.T)
    vectors = inverse.T @ vectors
    order = np.argsort(values)[::-1]
    return values[order], vectors[:, order]


def _class_scatter(x: np.ndarray, labels: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """(within-class, between-class) covariances, each class weighted by its count."""
    mean = x.mean(axis=0)
    within = np.zeros((x.shape[1], x.shape[1]))
    between = np.zeros_like(within)
    for label in np.unique(labels):
        members = x[labels == label]
        centre = members.mean(axis=0)
        centred = members - centre
        within += centred.T @ centred
        between += len(members) * np.outer(centre - mean, centre - mean)
    return within / len(x), between / len(x)


def _length_normalise(x: np.ndarray) -> np.ndarray:
    return np.sqrt(x.shape[1]) * x / np.linalg.norm(x, axis=1, keepdims=True).clip(min=1e-12)


def fit_plda(embeddings: np.ndarray, labels: np.ndarray) -> Tuple[Dict[str, np.ndarray], Dict[str, np.ndarray]]:
    """(xvec_transform arrays, plda arrays) from raw embeddings [N, 256] of labelled speakers."""
    x = np.asarray(embeddings, np.float64)
    labels = np.asarray(labels)
    if len(np.unique(labels)) <= LDA_DIMENSION // 4:
        raise ValueError("too few speakers to estimate the PLDA")
    mean1 = x.mean(axis=0)
    x1 = _length_normalise(x - mean1)
    within, between = _class_scatter(x1, labels)
    _, vectors = _generalised_eigh(between, within)
    lda = vectors[:, :LDA_DIMENSION]
    x2 = x1 @ lda
    mean2 = x2.mean(axis=0)
    x3 = _length_normalise(x2 - mean2)
    mu = x3.mean(axis=0)
    within, between = _class_scatter(x3, labels)
    psi, vectors = _generalised_eigh(between, within)
    # tr W tr^T = I and tr B tr^T = diag(psi); psi must stay positive for the converter.
    transform = {"mean1": mean1, "mean2": mean2, "lda": lda}
    plda = {"mu": mu, "tr": vectors.T, "psi": np.clip(psi, 1e-4, None)}
    return transform, plda


def speaker_embeddings(resnet: ResNet, bank: conversations.UtteranceBank, speakers: Sequence[str],
                       per_speaker: int, seed: int = 7, log=print) -> Tuple[np.ndarray, np.ndarray]:
    """[N, 256] embeddings of 10 s windows and their speaker indices."""
    rng = random.Random(seed)
    fbank = FilterBank()
    vectors: List[np.ndarray] = []
    labels: List[int] = []
    resnet.eval()
    for index, name in enumerate(speakers):
        others = [s for s in speakers if s != name]
        clips, masks = [], []
        for _ in range(per_speaker):
            clip, mask = embedding_snippet(rng, bank, name, others, 10.0, 0.5)
            padded = np.zeros(160000, dtype=np.float32)
            padded[:min(160000, clip.size)] = clip[:160000]
            clips.append(padded)
            masks.append(mask)
        with torch.no_grad():
            out = resnet(fbank(torch.from_numpy(np.stack(clips))), torch.from_numpy(np.stack(masks)))
        vectors.append(out.numpy())
        labels += [index] * per_speaker
        if (index + 1) % 50 == 0:
            log(f"PLDA embeddings: {index + 1}/{len(speakers)} speakers")
    return np.concatenate(vectors), np.asarray(labels)


# ---------------------------------------------------------------------------------------------
# Bundles


def write_segmentation(model: PyanNet, outdir: Path, metadata: Dict[str, str],
                       precision: str = "float16-weights") -> List[Path]:
    window = segmentation_converter.WINDOW
    frames = frame_count(window, model.config.sinc_stride)
    with torch.no_grad():
        program = torch.jit.script(SegmentationProgram(apply_precision(copy.deepcopy(model).eval(), precision)))
    metadata = {**metadata, "model": "small PyanNet segmentation trained on synthetic conversations",
                "output": "log-probabilities of the 7 powerset classes", "precision": PRECISIONS[precision]}
    return [
        write_bundle(outdir, segmentation_converter.OFFLINE_BUNDLE, program, BundleSpec(
            inputs=[Feature("audio", "float32", [1, 1, window],
                            ranges=[[1, segmentation_converter.MAX_BATCH], [1, 1], [window, window]])],
            outputs=[Feature("segments", "float32", [1, frames, 7])], metadata=metadata)),
        write_bundle(outdir, segmentation_converter.ONLINE_BUNDLE, program, BundleSpec(
            inputs=[Feature("audio", "float32", [1, 1, window])],
            outputs=[Feature("segments", "float32", [1, frames, 7])], metadata=metadata)),
    ]


def write_embedding(resnet: ResNet, outdir: Path, metadata: Dict[str, str],
                    precision: str = "float16-weights") -> List[Path]:
    metadata = {**metadata, "model": "slim ResNet speaker embedding trained on synthetic speakers"}
    return list(embedding_converter.write_bundles(resnet, outdir, metadata, precision))


def write_plda(transform: Dict[str, np.ndarray], plda: Dict[str, np.ndarray], outdir: Path) -> List[Path]:
    with tempfile.TemporaryDirectory() as folder:
        transform_path = Path(folder) / "xvec_transform.npz"
        plda_path = Path(folder) / "plda.npz"
        np.savez(transform_path, **{k: v.astype(np.float64) for k, v in transform.items()})
        np.savez(plda_path, **{k: v.astype(np.float64) for k, v in plda.items()})
        return list(plda_converter.convert(transform_path, plda_path, Path(outdir)))


def export(segmentation: PyanNet, resnet: ResNet, bank: conversations.UtteranceBank, speakers: Sequence[str],
           outdir: Path, metadata: Dict[str, str], per_speaker: int = 6, log=print,
           precision: str = "float16-weights") -> List[Path]:
    outdir = Path(outdir)
    embeddings, labels = speaker_embeddings(resnet, bank, speakers, per_speaker, log=log)
    transform, plda = fit_plda(embeddings, labels)
    log(f"PLDA from {len(embeddings)} embeddings of {len(speakers)} speakers; psi {plda['psi'][:4].round(2)} ... "
        f"{plda['psi'][-2:].round(3)}")
    written = write_segmentation(segmentation, outdir, metadata, precision)
    written += write_embedding(resnet, outdir, metadata, precision)
    written += write_plda(transform, plda, outdir)
    return written
