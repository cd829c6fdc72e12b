"""The project's own small recognition model: a conformer transducer sized for a CPU.

Log-mel front end (10 ms hop) -> convolutional subsampling -> conformer layers -> 80 ms
frames -> joint with a two-layer LSTM prediction network of width 640. With ``fast_layers``
the subsampling stops at 40 ms, the first conformer layers run there and a pair-wise merge
brings the frames to 80 ms: synthetic speech is fast (about 1.6 frames of 80 ms per token),
too tight for the CTC loss that starts the encoder, which therefore reads the 40 ms layers. The vocabulary is a
compact SentencePiece one; the blank is its last index.

The front end and the encoder are written as functions over a name -> tensor map, so the
exported program runs exactly the code that was trained (the export only swaps the storage
of the weights). The modules here hold the parameters and call those functions.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Dict, List, Tuple

import torch
import torch.nn.functional as F
import torchaudio
from torch import Tensor, nn

SAMPLE_RATE = 16000
HOP = 160
WINDOW = 400
FFT = 512
SUBSAMPLING = 8
PREDICTION_WIDTH = 640


@dataclass
class SmallAsrConfig:
    mel_bins: int = 80
    subsampling_channels: int = 128
    width: int = 144
    layers: int = 7             # conformer layers at 80 ms
    fast_layers: int = 0        # conformer layers at 40 ms before them (0: subsample straight to 80 ms)
    heads: int = 4
    feed_forward: int = 576
    conv_kernel: int = 9
    vocab_size: int = 256       # compact pieces; blank is index vocab_size
    embedding: int = 192
    joint: int = 320
    dropout: float = 0.1
    # A second CTC head on the 80 ms output, two 40 ms labels per frame, so that the CTC loss
    # trains every layer the transducer reads, not only the 40 ms ones.
    ctc_top: bool = False

    def to_dict(self) -> dict:
        return asdict(self)

    @staticmethod
    def from_dict(values: dict) -> "SmallAsrConfig":
        return SmallAsrConfig(**values)

    @property
    def blank(self) -> int:
        return self.vocab_size


# ---------------------------------------------------------------------------------------------
# Front end


def mel_filterbank(mel_bins: int) -> Tensor:
    """[mel_bins, FFT // 2 + 1] triangular filters (Slaney scale and area normalisation)."""
    banks = torchaudio.functional.melscale_fbanks(FFT // 2 + 1, 0.0, SAMPLE_RATE / 2.0, mel_bins, SAMPLE_RATE,
                                                  norm="slaney", mel_scale="slaney")
    return banks.t().contiguous()


def frame_count(samples: Tensor) -> Tensor:
    return torch.div(samples, 160, rounding_mode="floor") + 1  # HOP; scripted code takes no globals


def log_mel(audio: Tensor, lengths: Tensor, window: Tensor, filterbank: Tensor) -> Tuple[Tensor, Tensor]:
    """[B, N] float samples and [B] valid sample counts -> [B, mel, T] normalised features and
    [B] valid frame counts. Statistics use the valid frames only and every frame past them is
    zero, so zero padding after the audio changes nothing that the valid frames see."""
    positions = torch.arange(audio.size(1), device=audio.device)
    audio = audio * (positions[None, :] < lengths[:, None]).to(audio.dtype)
    # FFT, HOP and WINDOW written out: scripted code takes no globals.
    spectrum = torch.stft(audio, n_fft=512, hop_length=160, win_length=400, window=window, center=True,
                          pad_mode="constant", return_complex=True)
    power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
    mel = torch.log(torch.matmul(filterbank, power) + 1e-6)
    frames = frame_count(lengths)
    valid = (torch.arange(mel.size(2), device=mel.device)[None, :] < frames[:, None]).to(mel.dtype)[:, None, :]
    count = valid.sum(2, keepdim=True).clamp(min=1.0)
    mean = (mel * valid).sum(2, keepdim=True) / count
    variance = ((mel - mean) * valid).pow(2).sum(2, keepdim=True) / count
    normalised = (mel - mean) / (variance.sqrt() + 1e-5)
    return normalised * valid, frames


# ---------------------------------------------------------------------------------------------
# Encoder, as functions over the parameter map


def subsampled_length(lengths: Tensor, stages: int = 3) -> Tensor:
    for _ in range(stages):
        lengths = torch.div(lengths + 1, 2, rounding_mode="floor")
    return lengths


def _time_mask(lengths: Tensor, size: int) -> Tensor:
    return torch.arange(size, device=lengths.device)[None, :] < lengths[:, None]


def _linear(p: Dict[str, Tensor], name: str, x: Tensor) -> Tensor:
    weight = p[name + ".weight"]
    if weight.is_mkldnn:  # an export laid out for oneDNN's float32 kernels
        flat = x.reshape(-1, x.size(-1)).contiguous().to_mkldnn()
        y = torch._C._nn.mkldnn_linear(flat, weight, p[name + ".bias"]).to_dense()
        shape = x.shape[:-1]
        shape.append(weight.size(0))
        return y.reshape(shape)
    if weight.dtype != x.dtype:  # an export computing this layer in bfloat16
        return F.linear(x.to(weight.dtype), weight, p[name + ".bias"].to(weight.dtype)).to(x.dtype)
    return F.linear(x, weight, p[name + ".bias"])


def _norm(p: Dict[str, Tensor], name: str, x: Tensor) -> Tensor:
    weight = p[name + ".weight"]
    # In float32 whatever the input (bfloat16 under autocast): the statistics need the range.
    return F.layer_norm(x.to(weight.dtype), [weight.size(0)], weight, p[name + ".bias"], 1e-5)


def _subsample(p: Dict[str, Tensor], mel: Tensor, lengths: Tensor, stages: int) -> Tuple[Tensor, Tensor]:
    """[B, mel, T] -> [B, T / 2^stages, width]. Each stage zeroes the frames past the valid
    length, so the last valid frame sees zeros there whether the input was padded by a batch
    or by a fixed-size window."""
    x = mel.transpose(1, 2).unsqueeze(1)  # [B, 1, T, mel]
    x = F.relu(F.conv2d(x, p["sub0.weight"], p["sub0.bias"], stride=2, padding=1))
    lengths = torch.div(lengths + 1, 2, rounding_mode="floor")
    x = x * _time_mask(lengths, x.size(2)).to(x.dtype)[:, None, :, None]
    for stage in ["sub1", "sub2"][: stages - 1]:
        channels = x.size(1)
        x = F.conv2d(x, p[stage + "_dw.weight"], p[stage + "_dw.bias"], stride=2, padding=1, groups=channels)
        x = F.relu(F.conv2d(x, p[stage + "_pw.weight"], p[stage + "_pw.bias"]))
        lengths = torch.div(lengths + 1, 2, rounding_mode="floor")
        x = x * _time_mask(lengths, x.size(2)).to(x.dtype)[:, None, :, None]
    batch, channels, frames, bins = x.shape
    x = x.transpose(1, 2).reshape(batch, frames, channels * bins)
    return _linear(p, "sub_out", x), lengths


def _merge_pairs(p: Dict[str, Tensor], x: Tensor, lengths: Tensor) -> Tuple[Tensor, Tensor]:
    """[B, T, W] at 40 ms -> [B, ceil(T / 2), W] at 80 ms: each pair of frames, side by side,
    through one linear layer (an odd last frame pairs with zeros)."""
    if x.size(1) % 2 == 1:
        x = F.pad(x, [0, 0, 0, 1])
    batch, frames, width = x.shape
    merged = _linear(p, "merge", x.reshape(batch, frames // 2, 2 * width))
    return merged, torch.div(lengths + 1, 2, rounding_mode="floor")


def _feed_forward(p: Dict[str, Tensor], name: str, x: Tensor, dropout: float, training: bool) -> Tensor:
    y = _linear(p, name + "_in", _norm(p, name + "_norm", x))
    y = F.dropout(F.silu(y), dropout, training)
    return F.dropout(_linear(p, name + "_out", y), dropout, training)


def _attention(p: Dict[str, Tensor], name: str, x: Tensor, keep: Tensor, heads: int, dropout: float,
               training: bool) -> Tensor:
    batch, frames, width = x.shape
    qkv = _linear(p, name + "_qkv", _norm(p, name + "_norm", x))
    qkv = qkv.reshape(batch, frames, 3, heads, width // heads).permute(2, 0, 3, 1, 4)
    scores = torch.matmul(qkv[0], qkv[1].transpose(-1, -2)) / math.sqrt(width // heads)
    scores = scores.masked_fill(~keep[:, None, None, :], -1e4)
    weights = F.dropout(torch.softmax(scores, dim=-1), dropout, training)
    y = torch.matmul(weights, qkv[2]).permute(0, 2, 1, 3).reshape(batch, frames, width)
    return F.dropout(_linear(p, name + "_out", y), dropout, training)


def _convolution(p: Dict[str, Tensor], name: str, x: Tensor, keep: Tensor, dropout: float,
                 training: bool) -> Tensor:
    y = F.glu(_linear(p, name + "_in", _norm(p, name + "_norm", x)), dim=-1)
    y = (y * keep[:, :, None].to(y.dtype)).transpose(1, 2)
    weight = p[name + "_dw.weight"]
    y = F.conv1d(y, weight, p[name + "_dw.bias"], padding=weight.size(2) // 2, groups=weight.size(0))
    y = F.silu(_norm(p, name + "_mid_norm", y.transpose(1, 2)))
    return F.dropout(_linear(p, name + "_out", y), dropout, training)


def _conformer(p: Dict[str, Tensor], name: str, x: Tensor, keep: Tensor, heads: int, dropout: float,
               training: bool) -> Tensor:
    x = x + 0.5 * _feed_forward(p, name + "ff1", x, dropout, training)
    x = x + _attention(p, name + "att", x, keep, heads, dropout, training)
    x = x + _convolution(p, name + "conv", x, keep, dropout, training)
    x = x + 0.5 * _feed_forward(p, name + "ff2", x, dropout, training)
    return _norm(p, name + "out_norm", x)


def encode_stages(p: Dict[str, Tensor], mel: Tensor, lengths: Tensor, fast_layers: int, layers: int, heads: int,
                  dropout: float, training: bool) -> Tuple[Tensor, Tensor, Tensor, Tensor]:
    """[B, mel, T] features -> ([B, T / 8, width] encoder frames, their valid lengths, the
    frames the CTC loss reads and their lengths): the 40 ms layers' output when there are
    any, else the 80 ms frames again."""
    x, lengths = _subsample(p, mel, lengths, 2 if fast_layers > 0 else 3)
    keep = _time_mask(lengths, x.size(1))
    for index in range(fast_layers):
        x = _conformer(p, "fast." + str(index) + ".", x, keep, heads, dropout, training)
    middle, middle_lengths = x * keep[:, :, None].to(x.dtype), lengths
    if fast_layers > 0:
        x, lengths = _merge_pairs(p, middle, lengths)
        keep = _time_mask(lengths, x.size(1))
    for index in range(layers):
        x = _conformer(p, "layers." + str(index) + ".", x, keep, heads, dropout, training)
    x = x * keep[:, :, None].to(x.dtype)
    if fast_layers == 0:
        middle, middle_lengths = x, lengths
    return x, lengths, middle, middle_lengths


def encode(p: Dict[str, Tensor], mel: Tensor, lengths: Tensor, fast_layers: int, layers: int, heads: int,
           dropout: float, training: bool) -> Tuple[Tensor, Tensor]:
    """[B, mel, T] features -> [B, T / 8, width] encoder frames and their valid lengths."""
    x, lengths, _, _ = encode_stages(p, mel, lengths, fast_layers, layers, heads, dropout, training)
    return x, lengths


# ---------------------------------------------------------------------------------------------
# Modules holding the parameters


class _ConformerLayer(nn.Module):
    def __init__(self, c: SmallAsrConfig):
        super().__init__()
        w = c.width
        for name in ("ff1", "ff2"):
            setattr(self, name + "_norm", nn.LayerNorm(w))
            setattr(self, name + "_in", nn.Linear(w, c.feed_forward))
            setattr(self, name + "_out", nn.Linear(c.feed_forward, w))
        self.att_norm = nn.LayerNorm(w)
        self.att_qkv = nn.Linear(w, 3 * w)
        self.att_out = nn.Linear(w, w)
        self.conv_norm = nn.LayerNorm(w)
        self.conv_in = nn.Linear(w, 2 * w)
        self.conv_dw = nn.Conv1d(w, w, c.conv_kernel, groups=w)
        self.conv_mid_norm = nn.LayerNorm(w)
        self.conv_out = nn.Linear(w, w)
        self.out_norm = nn.LayerNorm(w)


class SmallAsrEncoder(nn.Module):
    def __init__(self, c: SmallAsrConfig):
        super().__init__()
        self.config = c
        ch = c.subsampling_channels
        stages = 2 if c.fast_layers > 0 else 3
        self.sub0 = nn.Conv2d(1, ch, 3)
        self.sub1_dw = nn.Conv2d(ch, ch, 3, groups=ch)
        self.sub1_pw = nn.Conv2d(ch, ch, 1)
        if stages == 3:
            self.sub2_dw = nn.Conv2d(ch, ch, 3, groups=ch)
            self.sub2_pw = nn.Conv2d(ch, ch, 1)
        bins = c.mel_bins
        for _ in range(stages):
            bins = (bins + 1) // 2
        self.sub_out = nn.Linear(ch * bins, c.width)
        if c.fast_layers > 0:
            self.fast = nn.ModuleList(_ConformerLayer(c) for _ in range(c.fast_layers))
            self.merge = nn.Linear(2 * c.width, c.width)
        self.layers = nn.ModuleList(_ConformerLayer(c) for _ in range(c.layers))

    def parameter_map(self) -> Dict[str, Tensor]:
        return dict(self.named_parameters())

    def stages(self, mel: Tensor, lengths: Tensor) -> Tuple[Tensor, Tensor, Tensor, Tensor]:
        c = self.config
        return encode_stages(self.parameter_map(), mel, lengths, c.fast_layers, c.layers, c.heads, c.dropout,
                             self.training)

    def forward(self, mel: Tensor, lengths: Tensor) -> Tuple[Tensor, Tensor]:
        x, lengths, _, _ = self.stages(mel, lengths)
        return x, lengths


class SmallAsr(nn.Module):
    """The whole transducer for training; see the export for the four bundled programs."""

    def __init__(self, c: SmallAsrConfig):
        super().__init__()
        self.config = c
        self.register_buffer("window", torch.hann_window(WINDOW, periodic=False), persistent=False)
        self.register_buffer("filterbank", mel_filterbank(c.mel_bins), persistent=False)
        self.encoder = SmallAsrEncoder(c)
        self.embedding = nn.Embedding(c.vocab_size + 1, c.embedding)
        self.prediction = nn.LSTM(c.embedding, PREDICTION_WIDTH, num_layers=2, batch_first=True)
        self.joint_encoder = nn.Linear(c.width, c.joint)
        self.joint_prediction = nn.Linear(PREDICTION_WIDTH, c.joint)
        self.joint_out = nn.Linear(c.joint, c.vocab_size + 1)
        # Training-only shortcut: a CTC head on the encoder makes it useful sooner.
        self.ctc = nn.Linear(c.width, c.vocab_size + 1)
        if c.ctc_top:
            self.ctc_top = nn.Linear(c.width, 2 * (c.vocab_size + 1))

    def features(self, audio: Tensor, lengths: Tensor) -> Tuple[Tensor, Tensor]:
        return log_mel(audio, lengths, self.window, self.filterbank)

    def encode(self, audio: Tensor, lengths: Tensor) -> Tuple[Tensor, Tensor]:
        mel, frames = self.features(audio, lengths)
        return self.encoder(mel, frames)

    def ctc_logits(self, encoded: Tensor, encoded_lengths: Tensor, middle: Tensor, middle_lengths: Tensor,
                   top: bool) -> Tuple[Tensor, Tensor]:
        """[B, T', vocab + 1] CTC logits on 40 ms steps and their valid lengths, from the head
        on the 80 ms output (``top``) or the one on the 40 ms layers."""
        if top:
            logits = self.ctc_top(encoded)
            return logits.reshape(logits.size(0), 2 * logits.size(1), -1), 2 * encoded_lengths
        return self.ctc(middle), middle_lengths

    def predict(self, tokens: Tensor, state=None):
        """[B, U] compact ids -> [B, U, 640] outputs and the LSTM state."""
        return self.prediction(self.embedding(tokens), state)

    def joint_hidden(self, encoded: Tensor, predicted: Tensor) -> Tensor:
        return torch.relu(self.joint_encoder(encoded)[:, :, None, :] + self.joint_prediction(predicted)[:, None, :, :])

    def joint(self, encoded: Tensor, predicted: Tensor) -> Tensor:
        """[B, T, W] and [B, U, 640] -> [B, T, U, V + 1] logits."""
        return self.joint_out(self.joint_hidden(encoded, predicted))


def greedy_decode(model: SmallAsr, audio: Tensor, max_symbols: int = 10) -> List[int]:
    """Greedy transducer decoding of one utterance, as the library's decoder does it with
    duration 0 everywhere: a blank moves one frame, a token stays on its frame (at most
    ``max_symbols`` per frame)."""
    blank = model.config.blank
    with torch.no_grad():
        encoded, lengths = model.encode(audio[None], torch.tensor([audio.numel()]))
        projected = model.joint_encoder(encoded[0, : int(lengths[0])])
        output, state = model.predict(torch.tensor([[blank]]))
        hidden = model.joint_prediction(output[0, 0])
        tokens: List[int] = []
        for frame in range(projected.size(0)):
            for _ in range(max_symbols):
                token = int(model.joint_out(torch.relu(projected[frame] + hidden)).argmax())
                if token == blank:
                    break
                tokens.append(token)
                output, state = model.predict(torch.tensor([[token]]), state)
                hidden = model.joint_prediction(output[0, 0])
    return tokens
