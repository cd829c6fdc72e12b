"""WeSpeaker ResNet34 speaker embedding, as pyannote runs it.

Front end: 16 kHz samples scaled to 16-bit range, an 80-bin Kaldi-style log mel filter bank
(25 ms Hamming frames every 10 ms, DC removal, pre-emphasis 0.97, 512-point power spectrum,
20 Hz to Nyquist), then the mean over all frames of the chunk removed per bin.

Network: a 2-D ResNet (BasicBlocks 3-4-6-3 at 1x, 2x, 4x, 8x the base width) over
(frequency, time), frequency folded into channels, weighted statistics pooling (mean and
standard deviation over time with per-frame weights) and one linear layer to the embedding.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import torch
import torch.nn.functional as F
from torch import nn
from torch.nn.utils.fusion import fuse_conv_bn_eval

SAMPLE_RATE = 16000
FRAME_LENGTH = 400
FRAME_SHIFT = 160
FFT_SIZE = 512
MEL_BINS = 80
LOW_HZ = 20.0
PREEMPHASIS = 0.97
WAVEFORM_SCALE = 32768.0
# The log floor: float32's machine epsilon.
LOG_FLOOR = 1.1920928955078125e-07


def mel_scale(hz):
    return 1127.0 * torch.log(1.0 + hz / 700.0)


def mel_banks(bins: int = MEL_BINS, fft_size: int = FFT_SIZE, rate: int = SAMPLE_RATE,
              low_hz: float = LOW_HZ) -> torch.Tensor:
    """[bins, fft_size // 2 + 1] triangles, evenly spaced on the mel scale between ``low_hz``
    and Nyquist; the Nyquist column is zero."""
    high_hz = rate / 2.0
    low_mel = mel_scale(torch.tensor(low_hz, dtype=torch.float64))
    high_mel = mel_scale(torch.tensor(high_hz, dtype=torch.float64))
    delta = (high_mel - low_mel) / (bins + 1)
    centre_bins = fft_size // 2
    fft_mels = mel_scale(torch.arange(centre_bins, dtype=torch.float64) * rate / fft_size)
    left = low_mel + torch.arange(bins, dtype=torch.float64).unsqueeze(1) * delta
    centre = left + delta
    right = centre + delta
    rising = (fft_mels - left) / (centre - left)
    falling = (right - fft_mels) / (right - centre)
    banks = torch.clamp(torch.minimum(rising, falling), min=0.0)
    banks = torch.where((fft_mels > left) & (fft_mels < right), banks, torch.zeros_like(banks))
    return torch.cat([banks, torch.zeros(bins, 1, dtype=torch.float64)], dim=1).float()


class FilterBank(nn.Module):
    """samples [B, N] (floats in [-1, 1]) -> mean-normalised log mel energies [B, frames, 80]."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.hamming_window(FRAME_LENGTH, periodic=False, dtype=torch.float64).float())
        self.register_buffer("banks", mel_banks())
        self.frame_length = FRAME_LENGTH
        self.frame_shift = FRAME_SHIFT
        self.fft_size = FFT_SIZE
        self.scale = WAVEFORM_SCALE
        self.preemphasis = PREEMPHASIS
        self.log_floor = LOG_FLOOR

    def forward(self, samples: torch.Tensor) -> torch.Tensor:
        x = samples * self.scale
        frames = x.unfold(1, self.frame_length, self.frame_shift)
        frames = frames - frames.mean(dim=2, keepdim=True)
        # Pre-emphasis; the first sample of a frame is taken as its own predecessor.
        previous = torch.cat([frames[:, :, :1], frames[:, :, :-1]], dim=2)
        frames = (frames - self.preemphasis * previous) * self.window
        spectrum = torch.fft.rfft(frames, n=self.fft_size)
        power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
        energies = torch.matmul(power, self.banks.t())
        features = torch.log(torch.clamp(energies, min=self.log_floor))
        return features - features.mean(dim=1, keepdim=True)


def frame_count(samples: int) -> int:
    return 1 + (samples - FRAME_LENGTH) // FRAME_SHIFT


class BasicBlock(nn.Module):
    def __init__(self, inputs: int, outputs: int, stride: int):
        super().__init__()
        self.conv1 = nn.Conv2d(inputs, outputs, 3, stride=stride, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(outputs)
        self.conv2 = nn.Conv2d(outputs, outputs, 3, stride=1, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(outputs)
        self.shortcut = nn.Sequential()
        if stride != 1 or inputs != outputs:
            self.shortcut = nn.Sequential(nn.Conv2d(inputs, outputs, 1, stride=stride, bias=False),
                                          nn.BatchNorm2d(outputs))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = F.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return F.relu(y + self.shortcut(x))


@dataclass(frozen=True)
class ResNetConfig:
    base_channels: int = 32
    blocks: Tuple[int, int, int, int] = (3, 4, 6, 3)
    embedding: int = 256
    mel_bins: int = MEL_BINS


class ResNet(nn.Module):
    """Features [B, T, 80] and frame weights [B, W] -> embeddings [B, 256].

    The weights are stretched to the network's output frames by nearest neighbour; all-zero
    weights give a zero mean and deviation rather than a division by zero.
    """

    def __init__(self, config: ResNetConfig = ResNetConfig()):
        super().__init__()
        self.config = config
        width = config.base_channels
        self.conv1 = nn.Conv2d(1, width, 3, stride=1, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        layers = []
        inputs = width
        for index, count in enumerate(config.blocks):
            outputs = width * (2 ** index)
            stride = 1 if index == 0 else 2
            blocks = []
            for block in range(count):
                blocks.append(BasicBlock(inputs, outputs, stride if block == 0 else 1))
                inputs = outputs
            layers.append(nn.Sequential(*blocks))
        self.layer1, self.layer2, self.layer3, self.layer4 = layers
        frequencies = config.mel_bins
        for _ in range(3):
            frequencies = (frequencies - 1) // 2 + 1
        self.seg_1 = nn.Linear(inputs * frequencies * 2, config.embedding)

    def frames(self, features: torch.Tensor) -> torch.Tensor:
        x = features.transpose(1, 2).unsqueeze(1)
        x = F.relu(self.bn1(self.conv1(x)))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return x.reshape(x.size(0), x.size(1) * x.size(2), x.size(3))

    def forward(self, features: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
        return self.pool(self.frames(features), weights)

    def pool(self, x: torch.Tensor, weights: torch.Tensor, variance_floor: float = 0.0) -> torch.Tensor:
        """Trunk frames [B, C * F, T'] and weights [B, W] -> embeddings [B, 256]. Training
        passes a ``variance_floor`` (the deviation's gradient is infinite at zero variance);
        the programs run without one."""
        w = F.interpolate(weights.unsqueeze(1), size=x.size(2), mode="nearest")
        total = w.sum(dim=2) + 1e-8
        mean = (x * w).sum(dim=2) / total
        squares = (w * w).sum(dim=2)
        deviation = x - mean.unsqueeze(2)
        variance = (w * deviation * deviation).sum(dim=2) / (total - squares / total + 1e-8)
        if variance_floor > 0.0:
            variance = variance.clamp(min=variance_floor)
        return self.seg_1(torch.cat([mean, torch.sqrt(variance)], dim=1))


def fold_batch_norms(resnet: ResNet) -> ResNet:
    """Folds every batch normalisation of an eval-mode ResNet into the convolution before it (in
    place): the same function up to rounding, one pass over each activation fewer, and the
    convolutions gain biases."""
    def fold(owner: nn.Module, conv: str, norm: str) -> None:
        setattr(owner, conv, fuse_conv_bn_eval(getattr(owner, conv), getattr(owner, norm)))
        setattr(owner, norm, nn.Identity())

    with torch.no_grad():
        fold(resnet, "conv1", "bn1")
        for layer in (resnet.layer1, resnet.layer2, resnet.layer3, resnet.layer4):
            for block in layer:
                fold(block, "conv1", "bn1")
                fold(block, "conv2", "bn2")
                if len(block.shortcut) == 2:
                    fold(block.shortcut, "0", "1")
    return resnet


def trunk_shape(config: ResNetConfig, samples: int) -> Tuple[int, int]:
    """(values per frame, frames) of the trunk's output for a chunk of ``samples``."""
    frames, frequencies = frame_count(samples), config.mel_bins
    for _ in range(3):
        frames, frequencies = (frames - 1) // 2 + 1, (frequencies - 1) // 2 + 1
    return config.base_channels * 8 * frequencies, frames


class TrunkProgram(nn.Module):
    """"audio" [1, 1, N] -> "fbank_features" [1, C * F, T']: the filter bank and the
    convolutional trunk. Everything up to the pooling is the same for every local speaker of a
    window, so the offline diarizer's per-window model runs it once and the per-speaker model
    only pools; the numbers are those of the whole network."""

    def __init__(self, resnet: ResNet):
        super().__init__()
        self.fbank = FilterBank()
        self.resnet = resnet

    def forward(self, audio: torch.Tensor) -> Dict[str, torch.Tensor]:
        return {"fbank_features": self.resnet.frames(self.fbank(audio.reshape(audio.size(0), -1)))}


class PoolingProgram(nn.Module):
    """"fbank_features" [1, C * F, T'] (the trunk's frames) and "weights" [1, 589] ->
    "embedding" [1, 256]: weighted statistics pooling and the projection."""

    def __init__(self, resnet: ResNet):
        super().__init__()
        self.resnet = resnet

    def forward(self, fbank_features: torch.Tensor, weights: torch.Tensor) -> Dict[str, torch.Tensor]:
        return {"embedding": self.resnet.pool(fbank_features, weights)}


class WaveformEmbeddingProgram(nn.Module):
    """"waveform" [R, N] and "mask" [R, M] -> "embedding" [R, 256], one row per row."""

    def __init__(self, resnet: ResNet):
        super().__init__()
        self.fbank = FilterBank()
        self.resnet = resnet

    def forward(self, waveform: torch.Tensor, mask: torch.Tensor) -> Dict[str, torch.Tensor]:
        return {"embedding": self.resnet(self.fbank(waveform), mask)}
