"""Silero VAD v5, 16 kHz: one speech probability per 512-sample window.

Each window is read with the 64 samples before it (576 in all), reflected on the right by 64,
turned into a 129-bin magnitude spectrum by a convolution with the stored STFT basis (256-sample
frames, hop 128), encoded by four convolutions, and fed to an LSTM cell whose state carries
from window to window; the probability is a sigmoid over a 1x1 convolution of the cell's output.
"""

from __future__ import annotations

from typing import Dict, Tuple

import torch
import torch.nn.functional as F
from torch import nn

WINDOW = 512
CONTEXT = 64
STATE = 128
FFT = 256
HOP = 128
BINS = FFT // 2 + 1
# (in, out, stride) of the encoder's convolutions, all kernel 3 with padding 1.
ENCODER = ((BINS, 128, 1), (128, 64, 2), (64, 64, 2), (64, 128, 1))


class SileroVad(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("stft_basis", torch.zeros(2 * BINS, 1, FFT))
        self.encoder = nn.ModuleList(nn.Conv1d(i, o, 3, stride=s, padding=1) for i, o, s in ENCODER)
        self.rnn = nn.LSTMCell(STATE, STATE)
        self.head = nn.Conv1d(STATE, 1, 1)
        self.context = CONTEXT
        self.hop = HOP
        self.bins = BINS

    def forward(self, window: torch.Tensor, hidden: torch.Tensor,
                cell: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """window [B, 576] (context then the window's samples), hidden and cell [B, 128] ->
        probability [B], new hidden, new cell."""
        x = F.pad(window.unsqueeze(1), (0, self.context), mode="reflect")
        spectrum = F.conv1d(x, self.stft_basis, stride=self.hop)
        real, imaginary = spectrum[:, :self.bins], spectrum[:, self.bins:]
        x = torch.sqrt(real * real + imaginary * imaginary)
        for conv in self.encoder:
            x = torch.relu(conv(x))
        # A 576-sample window leaves exactly one encoder frame.
        hidden, cell = self.rnn(x[:, :, 0], (hidden, cell))
        probability = torch.sigmoid(self.head(torch.relu(hidden).unsqueeze(-1)))
        return probability[:, 0, 0], hidden, cell


class SileroVadBlock(nn.Module):
    """The bundle program: eight windows of a 4096-sample block in order, the state carried,
    one probability for the block.

    "audio_input" [1, 4160] holds 64 context samples and the block; window k reads samples
    512k to 512k + 576, so each window's context is what precedes it.
    """

    def __init__(self, vad: SileroVad, combine: str = "max"):
        super().__init__()
        if combine not in ("max", "mean"):
            raise ValueError(f"unknown combination {combine!r}")
        self.vad = vad
        self.use_max = combine == "max"
        self.window = WINDOW
        self.context = CONTEXT

    def window_probabilities(self, audio_input: torch.Tensor, hidden_state: torch.Tensor,
                             cell_state: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        hidden, cell = hidden_state, cell_state
        probabilities = []
        for k in range(8):
            start = self.window * k
            probability, hidden, cell = self.vad(audio_input[:, start:start + self.window + self.context], hidden, cell)
            probabilities.append(probability)
        return torch.stack(probabilities, 1), hidden, cell

    def forward(self, audio_input: torch.Tensor, hidden_state: torch.Tensor,
                cell_state: torch.Tensor) -> Dict[str, torch.Tensor]:
        probabilities, hidden, cell = self.window_probabilities(audio_input, hidden_state, cell_state)
        if self.use_max:
            block = probabilities.max(dim=1, keepdim=True).values
        else:
            block = probabilities.mean(dim=1, keepdim=True)
        return {"vad_output": block, "new_hidden_state": hidden, "new_cell_state": cell}
