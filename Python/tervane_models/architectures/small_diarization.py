"""The project's own small diarization networks and their training objectives.

The networks are the public architectures at a fraction of their size, so the published
bundle programs and converters serve them unchanged: PyanNet with a narrower, shallower LSTM
(segmentation, 7 powerset classes over 3 local speakers) and a slim ResNet (1-2-2-1 blocks at
a quarter of WeSpeaker's width) behind the same filter bank and weighted statistics pooling.

Training objectives: the powerset cross-entropy under the best permutation of each window's
local speakers, and an additive angular margin softmax over the training speakers.
"""

from __future__ import annotations

import itertools
import math
from typing import Tuple

import torch
import torch.nn.functional as F
from torch import nn

from tervane_models.architectures.pyannet import PyanNet, PyanNetConfig
from tervane_models.architectures.wespeaker import ResNet, ResNetConfig

SEGMENTATION = PyanNetConfig(lstm_hidden=64, lstm_layers=3, linear_hidden=64, linear_layers=2)
# The embedding runs once per local speaker and window on the whole 10 s of features, so its
# full-resolution first stages dominate the diarizer's time: a quarter of the public width.
EMBEDDING = ResNetConfig(base_channels=8, blocks=(1, 2, 2, 1), embedding=256)

LOCAL_SPEAKERS = 3
# Class -> active local speakers, as the diarizers read the classes.
POWERSET: Tuple[Tuple[int, ...], ...] = ((), (0,), (1,), (2,), (0, 1), (0, 2), (1, 2))
IGNORED = -100


def small_segmentation(config: PyanNetConfig = SEGMENTATION) -> PyanNet:
    return PyanNet(config)


def small_embedding(config: ResNetConfig = EMBEDDING) -> ResNet:
    return ResNet(config)


def training_embedding(resnet: ResNet, features: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
    """``resnet(features, weights)`` with a deviation whose gradient stays finite: a channel
    the ReLUs silence has zero variance, and the square root's slope there is infinite. The
    floor changes a value by at most 1e-4, so the exported program (without it) agrees."""
    return resnet.pool(resnet.frames(features), weights, variance_floor=1e-8)


def powerset_classes(active: torch.Tensor) -> torch.Tensor:
    """Multi-label activity [..., 3] (0/1) -> class index [...]; frames with all three
    speakers active have no class and get ``IGNORED``."""
    bits = active.long()
    code = bits[..., 0] + 2 * bits[..., 1] + 4 * bits[..., 2]
    table = torch.full((8,), IGNORED, dtype=torch.long)
    for index, members in enumerate(POWERSET):
        table[sum(1 << m for m in members)] = index
    return table[code]


def permutation_invariant_loss(log_probs: torch.Tensor, active: torch.Tensor) -> torch.Tensor:
    """Mean over windows of the smallest powerset cross-entropy over the 3! orders of the
    reference speakers. ``log_probs`` [B, F, 7], ``active`` [B, F, 3]."""
    losses = []
    for order in itertools.permutations(range(LOCAL_SPEAKERS)):
        target = powerset_classes(active[..., list(order)])
        nll = F.nll_loss(log_probs.transpose(1, 2), target, ignore_index=IGNORED, reduction="none")
        valid = (target != IGNORED).float()
        losses.append((nll * valid).sum(dim=1) / valid.sum(dim=1).clamp(min=1.0))
    return torch.stack(losses, dim=1).min(dim=1).values.mean()


def permutation_invariant_accuracy(log_probs: torch.Tensor, active: torch.Tensor) -> float:
    """Share of scored frames whose most likely class is right, each window under the order of
    its reference speakers that suits it best (as the loss takes them)."""
    best = log_probs.argmax(dim=-1)
    right, scored = [], None
    for order in itertools.permutations(range(LOCAL_SPEAKERS)):
        target = powerset_classes(active[..., list(order)])
        right.append(((best == target) & (target != IGNORED)).sum(dim=1))
        scored = (target != IGNORED).sum(dim=1)
    return (torch.stack(right, dim=1).max(dim=1).values.sum() / scored.sum().clamp(min=1)).item()


class AdditiveAngularMargin(nn.Module):
    """Cosine logits against one learnt centre per speaker, the target's angle widened by
    ``margin`` before scaling, so speakers are pushed apart on the sphere the clustering uses."""

    def __init__(self, embedding: int, speakers: int, margin: float = 0.2, scale: float = 30.0):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(speakers, embedding) * 0.01)
        self.margin = margin
        self.scale = scale

    def logits(self, embeddings: torch.Tensor) -> torch.Tensor:
        return F.linear(F.normalize(embeddings), F.normalize(self.weight))

    def forward(self, embeddings: torch.Tensor, labels: torch.Tensor, margin: float = -1.0) -> torch.Tensor:
        m = self.margin if margin < 0 else margin
        cosine = self.logits(embeddings).clamp(-1 + 1e-7, 1 - 1e-7)
        target = torch.cos(torch.acos(cosine.gather(1, labels[:, None])) + m)
        # Past pi - m the widened angle would wrap round; fall back to a linear penalty there.
        fallback = cosine.gather(1, labels[:, None]) - m * math.sin(m)
        target = torch.where(cosine.gather(1, labels[:, None]) > math.cos(math.pi - m), target, fallback)
        adjusted = cosine.scatter(1, labels[:, None], target)
        return F.cross_entropy(self.scale * adjusted, labels)
