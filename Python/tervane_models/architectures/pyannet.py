"""PyanNet, the speaker segmentation network of pyannote's segmentation-3.0.

10 s of 16 kHz audio -> 589 frames of log-probabilities over the 7 powerset classes of up to
3 local speakers. SincNet front end (instance norm, 80 parametrised sinc band-pass filters of
251 taps with stride 10, two plain convolutions, each stage max-pooled by 3, instance-normed
and leaky-ReLU'd), a bidirectional LSTM, two linear layers and the classifier.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import torch
import torch.nn.functional as F
from torch import nn

SAMPLE_RATE = 16000
SINC_FILTERS = 80
SINC_KERNEL = 251
MIN_LOW_HZ = 50.0
MIN_BAND_HZ = 50.0


@dataclass(frozen=True)
class PyanNetConfig:
    sinc_stride: int = 10
    lstm_hidden: int = 128
    lstm_layers: int = 4
    lstm_bidirectional: bool = True
    linear_hidden: int = 128
    linear_layers: int = 2
    classes: int = 7


class ParamSincFB(nn.Module):
    """Sinc band-pass filters with learnt low cut-offs and bandwidths: 40 cosine (even) and
    40 sine (odd) filters over the same 40 bands."""

    def __init__(self):
        super().__init__()
        half = SINC_FILTERS // 2
        self.low_hz_ = nn.Parameter(torch.zeros(half, 1))
        self.band_hz_ = nn.Parameter(torch.zeros(half, 1))
        taps = SINC_KERNEL // 2
        self.min_low_hz = MIN_LOW_HZ
        self.min_band_hz = MIN_BAND_HZ
        self.nyquist = SAMPLE_RATE / 2.0
        self.register_buffer("window_", torch.hamming_window(SINC_KERNEL, periodic=False)[:taps])
        self.register_buffer("n_", 2 * math.pi * torch.arange(-taps, 0, dtype=torch.float32).view(1, -1) / SAMPLE_RATE)

    def filters(self) -> torch.Tensor:
        low = self.min_low_hz + torch.abs(self.low_hz_)
        high = torch.clamp(low + self.min_band_hz + torch.abs(self.band_hz_), self.min_low_hz, self.nyquist)
        band = (high - low)[:, 0]
        low_phase = torch.matmul(low, self.n_)
        high_phase = torch.matmul(high, self.n_)
        cos_left = (torch.sin(high_phase) - torch.sin(low_phase)) / (self.n_ / 2) * self.window_
        cos_centre = 2 * band.view(-1, 1)
        cos_bank = torch.cat([cos_left, cos_centre, torch.flip(cos_left, dims=[1])], dim=1)
        sin_left = (torch.cos(low_phase) - torch.cos(high_phase)) / (self.n_ / 2) * self.window_
        sin_bank = torch.cat([sin_left, torch.zeros_like(cos_centre), -torch.flip(sin_left, dims=[1])], dim=1)
        bank = torch.cat([cos_bank, sin_bank], dim=0) / (2 * band.repeat(2).view(-1, 1))
        return bank.view(bank.size(0), 1, bank.size(1))


class SincConv(nn.Module):
    def __init__(self, stride: int):
        super().__init__()
        self.filterbank = ParamSincFB()
        self.stride = stride

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return F.conv1d(x, self.filterbank.filters(), stride=self.stride)


class SincNet(nn.Module):
    def __init__(self, stride: int):
        super().__init__()
        self.wav_norm1d = nn.InstanceNorm1d(1, affine=True)
        self.conv1d = nn.ModuleList([SincConv(stride), nn.Conv1d(SINC_FILTERS, 60, 5), nn.Conv1d(60, 60, 5)])
        self.pool1d = nn.ModuleList([nn.MaxPool1d(3, stride=3) for _ in range(3)])
        self.norm1d = nn.ModuleList([nn.InstanceNorm1d(SINC_FILTERS, affine=True), nn.InstanceNorm1d(60, affine=True),
                                     nn.InstanceNorm1d(60, affine=True)])

    def forward(self, waveform: torch.Tensor) -> torch.Tensor:
        x = self.wav_norm1d(waveform)
        for index, (conv, pool, norm) in enumerate(zip(self.conv1d, self.pool1d, self.norm1d)):
            x = conv(x)
            if index == 0:
                x = torch.abs(x)
            x = F.leaky_relu(norm(pool(x)), 0.01)
        return x


class PyanNet(nn.Module):
    """waveform [B, 1, samples] -> log-probabilities [B, frames, classes]."""

    def __init__(self, config: PyanNetConfig = PyanNetConfig()):
        super().__init__()
        self.config = config
        self.sincnet = SincNet(config.sinc_stride)
        self.lstm = nn.LSTM(60, config.lstm_hidden, num_layers=config.lstm_layers,
                            bidirectional=config.lstm_bidirectional, batch_first=True)
        width = config.lstm_hidden * (2 if config.lstm_bidirectional else 1)
        self.linear = nn.ModuleList()
        for _ in range(config.linear_layers):
            self.linear.append(nn.Linear(width, config.linear_hidden))
            width = config.linear_hidden
        self.classifier = nn.Linear(width, config.classes)

    def forward(self, waveform: torch.Tensor) -> torch.Tensor:
        x = self.sincnet(waveform).transpose(1, 2)
        x, _ = self.lstm(x)
        for linear in self.linear:
            x = F.leaky_relu(linear(x), 0.01)
        return F.log_softmax(self.classifier(x), dim=-1)


class SegmentationProgram(nn.Module):
    """The bundle program: "audio" [B, 1, W] -> "segments" [B, frames, classes]."""

    def __init__(self, model: PyanNet):
        super().__init__()
        self.model = model

    def forward(self, audio: torch.Tensor):
        return {"segments": self.model(audio)}


def frame_count(samples: int, stride: int = 10) -> int:
    """Output frames for a window of ``samples``: the sinc convolution, then three pools and
    two 5-tap convolutions."""
    frames = (samples - SINC_KERNEL) // stride + 1
    frames = frames // 3
    for _ in range(2):
        frames = (frames - 4) // 3
    return frames
