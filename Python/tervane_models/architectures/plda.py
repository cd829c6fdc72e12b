"""The PLDA projection of the VBx diarization pipeline.

Embeddings are centred, length-normalised to sqrt(256), reduced by LDA to 128 values,
centred again and length-normalised to sqrt(128); the PLDA model then diagonalises the
between-class covariance against the within-class one, which gives the projection ``tr'``
and the between-class variances ``psi'`` VBx works with.

The set-up solves the generalised symmetric eigenproblem B v = lambda W v with numpy alone:
W = L L^T (Cholesky), C = L^-1 B L^-T, eigh(C) = (lambda, y), v = L^-T y, so that the
eigenvectors are W-normalised (v^T W v = 1).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict

import numpy as np
import torch
from torch import nn


@dataclass
class PldaParameters:
    mean1: np.ndarray  # [256]
    mean2: np.ndarray  # [128]
    lda: np.ndarray  # [256, 128]
    mu: np.ndarray  # [128]
    transform: np.ndarray  # tr' [128, 128], eigenvectors as rows, largest psi first
    psi: np.ndarray  # psi' [128], descending


def diagonalise(tr: np.ndarray, psi: np.ndarray):
    """(tr', psi') from the PLDA file's ``tr`` and ``psi``."""
    tr = np.asarray(tr, dtype=np.float64)
    psi = np.asarray(psi, dtype=np.float64)
    within = np.linalg.inv(tr.T @ tr)
    between = np.linalg.inv(tr.T @ np.diag(1.0 / psi) @ tr)
    lower = np.linalg.cholesky(within)
    lower_inverse = np.linalg.inv(lower)
    values, vectors = np.linalg.eigh(lower_inverse @ between @ lower_inverse.T)
    vectors = lower_inverse.T @ vectors
    order = np.argsort(values)[::-1]
    return vectors[:, order].T, values[order]


def setup(mean1, mean2, lda, mu, tr, psi, dimension: int = 128) -> PldaParameters:
    transform, values = diagonalise(tr, psi)
    return PldaParameters(mean1=np.asarray(mean1, np.float64), mean2=np.asarray(mean2, np.float64),
                          lda=np.asarray(lda, np.float64), mu=np.asarray(mu, np.float64),
                          transform=transform[:dimension], psi=values[:dimension])


def project(parameters: PldaParameters, embeddings: np.ndarray) -> np.ndarray:
    """The rho features of ``embeddings`` [N, 256], in float64."""
    x = np.asarray(embeddings, np.float64) - parameters.mean1
    x = np.sqrt(x.shape[1]) * x / np.linalg.norm(x, axis=1, keepdims=True)
    x = x @ parameters.lda - parameters.mean2
    x = np.sqrt(x.shape[1]) * x / np.linalg.norm(x, axis=1, keepdims=True)
    return (x - parameters.mu) @ parameters.transform.T


class PldaRho(nn.Module):
    """The bundle program: "embeddings" [B, 256] -> "rho" [B, 128]."""

    def __init__(self, parameters: PldaParameters):
        super().__init__()
        for name in ("mean1", "mean2", "lda", "mu", "transform"):
            self.register_buffer(name, torch.from_numpy(np.ascontiguousarray(getattr(parameters, name), np.float64)))

    def forward(self, embeddings: torch.Tensor) -> Dict[str, torch.Tensor]:
        # Normalised in double: a centred embedding can be small, and its rounding would be
        # magnified by the length normalisation.
        x = embeddings.double() - self.mean1
        x = x * (float(x.size(1)) ** 0.5) / torch.linalg.norm(x, dim=1, keepdim=True)
        x = torch.matmul(x, self.lda) - self.mean2
        x = x * (float(x.size(1)) ** 0.5) / torch.linalg.norm(x, dim=1, keepdim=True)
        rho = torch.matmul(x - self.mu, self.transform.t())
        return {"rho": rho.float()}
