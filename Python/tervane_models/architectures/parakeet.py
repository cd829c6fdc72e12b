"""Parakeet TDT: mel front end, FastConformer encoder, LSTM prediction network, TDT joint.

Plain modules whose attribute names follow the published checkpoint, so its state dict loads
without renaming. Every forward works on one utterance padded to any length, with the valid
length beside it: padded frames never reach a valid one.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Tuple

import torch
import torch.nn.functional as F
from torch import Tensor, nn


@dataclass(frozen=True)
class ParakeetConfig:
    # front end
    sample_rate: int = 16000
    n_mels: int = 128
    n_fft: int = 512
    win_length: int = 400
    hop_length: int = 160
    preemph: float = 0.97
    log_guard: float = 2.0 ** -24
    # encoder
    d_model: int = 1024
    n_layers: int = 24
    n_heads: int = 8
    ff_expansion: float = 4.0
    conv_kernel: int = 9
    subsampling_channels: int = 256
    subsampling_stages: int = 3  # factor 8
    xscaling: bool = True
    use_bias: bool = False
    # prediction network and joint
    vocab_size: int = 8192
    pred_hidden: int = 640
    pred_layers: int = 2
    joint_hidden: int = 640
    durations: Tuple[int, ...] = (0, 1, 2, 3, 4)

    @property
    def blank_id(self) -> int:
        return self.vocab_size

    @property
    def d_ff(self) -> int:
        return int(self.d_model * self.ff_expansion)

    @property
    def subsampled_mels(self) -> int:
        bins = self.n_mels
        for _ in range(self.subsampling_stages):
            bins = (bins - 1) // 2 + 1
        return bins


# ---------------------------------------------------------------------------------------------
# Front end


class Featurizer(nn.Module):
    """Pre-emphasis, STFT power, mel, log, per-feature normalisation over the valid frames."""

    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.n_fft = config.n_fft
        self.hop_length = config.hop_length
        self.win_length = config.win_length
        self.preemph = config.preemph
        self.log_guard = config.log_guard
        self.register_buffer("window", torch.hann_window(config.win_length, periodic=False))
        self.register_buffer("fb", torch.zeros(1, config.n_mels, config.n_fft // 2 + 1))

    def forward(self, audio: Tensor, length: Tensor) -> Tuple[Tensor, Tensor]:
        # audio [1, N], length [1]; a length beyond the samples given means all of them
        samples = audio.size(1)
        valid = torch.clamp(length.long(), 0, samples)
        emphasised = torch.cat([audio[:, :1], audio[:, 1:] - self.preemph * audio[:, :-1]], dim=1)
        positions = torch.arange(samples, device=audio.device).unsqueeze(0)
        emphasised = emphasised.masked_fill(positions >= valid.unsqueeze(1), 0.0)

        spectrum = torch.stft(emphasised, n_fft=self.n_fft, hop_length=self.hop_length,
                              win_length=self.win_length, window=self.window, center=True,
                              pad_mode="constant", return_complex=True)
        power = spectrum.real.pow(2) + spectrum.imag.pow(2)
        mel = torch.log(torch.matmul(self.fb, power) + self.log_guard)

        frames = valid // self.hop_length
        mask = torch.arange(mel.size(2), device=mel.device).unsqueeze(0) < frames.unsqueeze(1)
        mask = mask.unsqueeze(1)
        count = frames.to(mel.dtype).view(-1, 1, 1)
        mean = mel.masked_fill(~mask, 0.0).sum(2, keepdim=True) / torch.clamp(count, min=1.0)
        centred = (mel - mean).masked_fill(~mask, 0.0)
        # The unbiased estimate is undefined for one frame; such input is far below any window
        # the library sends, so one frame just gets a zero spread instead of NaN.
        variance = centred.pow(2).sum(2, keepdim=True) / torch.clamp(count - 1.0, min=1.0)
        normalised = centred / (variance.sqrt() + 1e-5)
        return normalised.masked_fill(~mask, 0.0), frames


class Preprocessor(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.featurizer = Featurizer(config)

    def forward(self, audio: Tensor, length: Tensor) -> Tuple[Tensor, Tensor]:
        return self.featurizer(audio, length)


# ---------------------------------------------------------------------------------------------
# Encoder


def _time_mask(length: Tensor, frames: int) -> Tensor:
    return torch.arange(frames, device=length.device).unsqueeze(0) < length.unsqueeze(1)


def _halved(length: Tensor) -> Tensor:
    # kernel 3, stride 2, padding 1
    return torch.div(length + 2 - 3, 2, rounding_mode="floor") + 1


class DwStridingSubsampling(nn.Module):
    """Three stride-2 stages (one full conv, then depthwise + pointwise pairs), flatten, project."""

    def __init__(self, config: ParakeetConfig):
        super().__init__()
        channels = config.subsampling_channels
        layers: List[nn.Module] = [nn.Conv2d(1, channels, 3, stride=2, padding=1), nn.ReLU()]
        for _ in range(config.subsampling_stages - 1):
            layers += [nn.Conv2d(channels, channels, 3, stride=2, padding=1, groups=channels),
                       nn.Conv2d(channels, channels, 1), nn.ReLU()]
        self.conv = nn.Sequential(*layers)
        # per layer: 0 activation, 1 convolution, 2 convolution that halves time
        self.plan: List[int] = [2 if isinstance(layer, nn.Conv2d) and layer.stride[0] == 2
                                else 1 if isinstance(layer, nn.Conv2d) else 0 for layer in layers]
        self.out = nn.Linear(channels * config.subsampled_mels, config.d_model)

    def forward(self, features: Tensor, length: Tensor) -> Tuple[Tensor, Tensor]:
        # features [B, T, F] -> [B, 1, T, F]; every conv sees only the valid frames
        x = features.unsqueeze(1)
        for index, layer in enumerate(self.conv):
            if self.plan[index] > 0:
                x = x * _time_mask(length, x.size(2)).view(x.size(0), 1, -1, 1).to(x.dtype)
            x = layer(x)
            if self.plan[index] == 2:
                length = _halved(length)
        batch, channels, frames, bins = x.shape
        x = x.transpose(1, 2).reshape(batch, frames, channels * bins)
        return self.out(x), length


def relative_positions(frames: int, d_model: int, device: torch.device) -> Tensor:
    """Sinusoids for relative positions T-1 down to -(T-1), one row each: [2T-1, d_model]."""
    positions = torch.arange(frames - 1, -frames, -1, dtype=torch.float32, device=device).unsqueeze(1)
    rates = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float32, device=device)
                      * -(math.log(10000.0) / d_model))
    table = torch.zeros(2 * frames - 1, d_model, device=device)
    table[:, 0::2] = torch.sin(positions * rates)
    table[:, 1::2] = torch.cos(positions * rates)
    return table


class RelPositionMultiHeadAttention(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        d_model, heads = config.d_model, config.n_heads
        self.heads = heads
        self.d_head = d_model // heads
        self.linear_q = nn.Linear(d_model, d_model, bias=config.use_bias)
        self.linear_k = nn.Linear(d_model, d_model, bias=config.use_bias)
        self.linear_v = nn.Linear(d_model, d_model, bias=config.use_bias)
        self.linear_out = nn.Linear(d_model, d_model, bias=config.use_bias)
        self.linear_pos = nn.Linear(d_model, d_model, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.d_head))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.d_head))
        # Set by a bfloat16 conversion: the score and context products run in bfloat16 too
        # (float32 accumulation; the softmax stays float32).
        self.bfloat16_products = False

    @staticmethod
    def rel_shift(scores: Tensor) -> Tensor:
        # [B, H, T, 2T-1] -> [B, H, T, T]: row i, column j takes relative position i - j
        batch, heads, frames, span = scores.shape
        padded = F.pad(scores, (1, 0))
        shifted = padded.view(batch, heads, span + 1, frames)[:, :, 1:]
        return shifted.reshape(batch, heads, frames, span)[:, :, :, :frames]

    def forward(self, x: Tensor, positions: Tensor, mask: Tensor) -> Tensor:
        # x [B, T, D]; positions [2T-1, D]; mask [B, T, T], True where attention is not allowed
        batch, frames, _ = x.shape
        q = self.linear_q(x).view(batch, frames, self.heads, self.d_head)
        k = self.linear_k(x).view(batch, frames, self.heads, self.d_head).transpose(1, 2)
        v = self.linear_v(x).view(batch, frames, self.heads, self.d_head).transpose(1, 2)
        p = self.linear_pos(positions).view(-1, self.heads, self.d_head).permute(1, 2, 0)

        content = self.product((q + self.pos_bias_u).transpose(1, 2), k.transpose(2, 3))
        position = self.rel_shift(self.product((q + self.pos_bias_v).transpose(1, 2), p))
        scores = (content + position) / math.sqrt(self.d_head)
        blocked = mask.unsqueeze(1)
        weights = torch.softmax(scores.masked_fill(blocked, -10000.0), dim=-1).masked_fill(blocked, 0.0)
        context = self.product(weights, v).transpose(1, 2).reshape(batch, frames, -1)
        return self.linear_out(context)

    def product(self, a: Tensor, b: Tensor) -> Tensor:
        if self.bfloat16_products:
            return torch.matmul(a.to(torch.bfloat16), b.to(torch.bfloat16)).to(a.dtype)
        return torch.matmul(a, b)


class FeedForward(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.linear1 = nn.Linear(config.d_model, config.d_ff, bias=config.use_bias)
        self.linear2 = nn.Linear(config.d_ff, config.d_model, bias=config.use_bias)

    def forward(self, x: Tensor) -> Tensor:
        return self.linear2(F.silu(self.linear1(x)))


class ConvolutionModule(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        d = config.d_model
        self.pointwise_conv1 = nn.Conv1d(d, 2 * d, 1, bias=config.use_bias)
        self.depthwise_conv = nn.Conv1d(d, d, config.conv_kernel, padding=(config.conv_kernel - 1) // 2,
                                        groups=d, bias=config.use_bias)
        self.batch_norm = nn.BatchNorm1d(d)
        self.pointwise_conv2 = nn.Conv1d(d, d, 1, bias=config.use_bias)

    def forward(self, x: Tensor, padding: Tensor) -> Tensor:
        # x [B, T, D]; padding [B, T], True on padded frames
        x = F.glu(self.pointwise_conv1(x.transpose(1, 2)), dim=1)
        x = x.masked_fill(padding.unsqueeze(1), 0.0)
        x = F.silu(self.batch_norm(self.depthwise_conv(x)))
        return self.pointwise_conv2(x).transpose(1, 2)


class ConformerLayer(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        d = config.d_model
        self.norm_feed_forward1 = nn.LayerNorm(d)
        self.feed_forward1 = FeedForward(config)
        self.norm_conv = nn.LayerNorm(d)
        self.conv = ConvolutionModule(config)
        self.norm_self_att = nn.LayerNorm(d)
        self.self_attn = RelPositionMultiHeadAttention(config)
        self.norm_feed_forward2 = nn.LayerNorm(d)
        self.feed_forward2 = FeedForward(config)
        self.norm_out = nn.LayerNorm(d)

    def forward(self, x: Tensor, positions: Tensor, mask: Tensor, padding: Tensor) -> Tensor:
        x = x + 0.5 * self.feed_forward1(self.norm_feed_forward1(x))
        x = x + self.self_attn(self.norm_self_att(x), positions, mask)
        x = x + self.conv(self.norm_conv(x), padding)
        x = x + 0.5 * self.feed_forward2(self.norm_feed_forward2(x))
        return self.norm_out(x)


class ConformerEncoder(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.d_model = config.d_model
        self.xscale = math.sqrt(config.d_model) if config.xscaling else 1.0
        self.pre_encode = DwStridingSubsampling(config)
        self.layers = nn.ModuleList([ConformerLayer(config) for _ in range(config.n_layers)])

    def forward(self, features: Tensor, length: Tensor) -> Tuple[Tensor, Tensor]:
        # features [B, F, T] -> [B, D, T']
        x, length = self.pre_encode(features.transpose(1, 2), length)
        x = x * self.xscale
        frames = x.size(1)
        valid = _time_mask(length, frames)
        mask = ~(valid.unsqueeze(1) & valid.unsqueeze(2))
        padding = ~valid
        positions = relative_positions(frames, self.d_model, x.device)
        for layer in self.layers:
            x = layer(x, positions, mask, padding)
        return x.transpose(1, 2), length


# ---------------------------------------------------------------------------------------------
# Prediction network and joint


class LstmStack(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.lstm = nn.LSTM(config.pred_hidden, config.pred_hidden, config.pred_layers)

    def forward(self, x: Tensor, state: Tuple[Tensor, Tensor]) -> Tuple[Tensor, Tuple[Tensor, Tensor]]:
        return self.lstm(x, state)


class PredictionNetwork(nn.Module):
    """Embedding of the previous token (the blank row, V, is zero padding) into a stacked LSTM."""

    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.vocab_size = config.vocab_size
        self.prediction = nn.ModuleDict({
            "embed": nn.Embedding(config.vocab_size + 1, config.pred_hidden, padding_idx=config.vocab_size),
            "dec_rnn": LstmStack(config),
        })

    def forward(self, token: Tensor, hidden: Tensor, cell: Tensor) -> Tuple[Tensor, Tensor, Tensor]:
        # token [B, U] (any id outside the vocabulary reads as blank); hidden, cell [layers, B, H]
        token = torch.where((token >= 0) & (token < self.vocab_size), token, torch.full_like(token, self.vocab_size))
        embedded = self.prediction["embed"](token.long()).transpose(0, 1)
        output, (hidden, cell) = self.prediction["dec_rnn"](embedded, (hidden, cell))
        return output.transpose(0, 1), hidden, cell


class Joint(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.enc = nn.Linear(config.d_model, config.joint_hidden)
        self.pred = nn.Linear(config.pred_hidden, config.joint_hidden)
        outputs = config.vocab_size + 1 + len(config.durations)
        self.joint_net = nn.Sequential(nn.ReLU(), nn.Dropout(0.0), nn.Linear(config.joint_hidden, outputs))

    def forward(self, encoder_frame: Tensor, prediction: Tensor) -> Tensor:
        # [..., D] and [..., H] -> logits over tokens, blank, then the durations
        return self.joint_net(self.enc(encoder_frame) + self.pred(prediction))


class ParakeetTDT(nn.Module):
    def __init__(self, config: ParakeetConfig):
        super().__init__()
        self.config = config
        self.preprocessor = Preprocessor(config)
        self.encoder = ConformerEncoder(config)
        self.decoder = PredictionNetwork(config)
        self.joint = Joint(config)


def tdt_decision(logits: Tensor, vocab_size: int) -> Tuple[Tensor, Tensor, Tensor]:
    """The greedy TDT choice: token (blank included), its softmax probability among the token
    and blank logits, and the index of the most likely duration."""
    tokens = logits[..., :vocab_size + 1]
    token = torch.argmax(tokens, dim=-1)
    probability = torch.softmax(tokens, dim=-1).gather(-1, token.unsqueeze(-1)).squeeze(-1)
    duration = torch.argmax(logits[..., vocab_size + 1:], dim=-1)
    return token, probability, duration
