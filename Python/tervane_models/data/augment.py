"""On-the-fly augmentation that makes clean synthetic speech sound recorded: room reverberation,
band limiting, background noise at several signal-to-noise ratios and level changes.

Cheap enough to run per batch in the training process, so every epoch hears new conditions
while the speech itself is synthesised once.
"""

from __future__ import annotations

import math
import random
from dataclasses import dataclass

import torch

SAMPLE_RATE = 16000


@dataclass
class AugmentSettings:
    reverb_share: float = 0.35
    band_share: float = 0.3
    noise_share: float = 0.6
    snr_db: tuple = (0.0, 35.0)
    gain_db: tuple = (-25.0, 6.0)


def _fft_convolve(signal: torch.Tensor, kernel: torch.Tensor) -> torch.Tensor:
    size = signal.numel() + kernel.numel() - 1
    length = 1 << (size - 1).bit_length()
    out = torch.fft.irfft(torch.fft.rfft(signal, length) * torch.fft.rfft(kernel, length), length)
    return out[:signal.numel()]


def room_impulse_response(rng: random.Random) -> torch.Tensor:
    """A synthetic impulse response: direct path, a few early reflections and an exponentially
    decaying diffuse tail with the given reverberation time."""
    rt60 = rng.uniform(0.15, 0.9)
    length = int(SAMPLE_RATE * min(rt60, 0.6))
    t = torch.arange(length, dtype=torch.float32) / SAMPLE_RATE
    generator = torch.Generator().manual_seed(rng.randrange(1 << 31))
    tail = torch.randn(length, generator=generator) * torch.exp(-6.9 * t / rt60)
    tail[: int(0.003 * SAMPLE_RATE)] = 0.0
    response = tail * rng.uniform(0.1, 0.5)
    response[0] = 1.0
    for _ in range(rng.randint(2, 6)):
        response[rng.randint(int(0.002 * SAMPLE_RATE), int(0.03 * SAMPLE_RATE))] += rng.uniform(-0.5, 0.5)
    return response / response.norm()


def _fast_length(length: int) -> int:
    # FFTs of prime-ish lengths are slow; a power of two at most doubles the work.
    return 1 << (max(length, 2) - 1).bit_length()


def band_limit(samples: torch.Tensor, low_hz: float, high_hz: float) -> torch.Tensor:
    size = _fast_length(samples.numel())
    spectrum = torch.fft.rfft(samples, size)
    frequencies = torch.fft.rfftfreq(size, 1.0 / SAMPLE_RATE)
    # Gentle slopes: a hard brick wall rings, real channels roll off.
    low = torch.sigmoid((frequencies - low_hz) / (0.15 * low_hz + 1.0))
    high = torch.sigmoid((high_hz - frequencies) / (0.05 * high_hz))
    return torch.fft.irfft(spectrum * low * high, size)[:samples.numel()]


def coloured_noise(length: int, rng: random.Random) -> torch.Tensor:
    """White, pink, brown or hum-like noise, unit power."""
    generator = torch.Generator().manual_seed(rng.randrange(1 << 31))
    size = _fast_length(length)
    white = torch.randn(size, generator=generator)
    kind = rng.choice(["white", "pink", "brown", "hum", "babble-like"])
    if kind == "white":
        noise = white
    else:
        spectrum = torch.fft.rfft(white)
        frequencies = torch.fft.rfftfreq(size, 1.0 / SAMPLE_RATE).clamp(min=20.0)
        if kind == "pink":
            spectrum = spectrum / frequencies.sqrt()
        elif kind == "brown":
            spectrum = spectrum / frequencies
        elif kind == "hum":
            base = rng.choice([50.0, 60.0])
            shape = sum(torch.exp(-((frequencies - base * k) / 3.0) ** 2) for k in range(1, 6))
            spectrum = spectrum * (shape + 0.02)
        else:  # speech-shaped: energy between 300 and 3000 Hz, slowly modulated below
            spectrum = spectrum * torch.exp(-((torch.log(frequencies) - math.log(900.0)) ** 2) / 0.8)
        noise = torch.fft.irfft(spectrum, size)
        if kind == "babble-like":
            envelope = torch.rand(size // 1600 + 2, generator=generator)
            noise = noise * torch.nn.functional.interpolate(envelope[None, None], size=size,
                                                            mode="linear")[0, 0]
    noise = noise[:length]
    return noise / noise.pow(2).mean().sqrt().clamp(min=1e-8)


def augment(samples: torch.Tensor, rng: random.Random, settings: AugmentSettings = AugmentSettings()) -> torch.Tensor:
    """One randomly recorded version of ``samples`` (float32, 16 kHz, mono)."""
    x = samples.float()
    if x.numel() == 0:
        return x
    if rng.random() < settings.reverb_share:
        x = _fft_convolve(x, room_impulse_response(rng))
    if rng.random() < settings.band_share:
        x = band_limit(x, rng.choice([20.0, 100.0, 200.0, 300.0]), rng.choice([3400.0, 4000.0, 5500.0, 7000.0]))
    power = x.pow(2).mean().clamp(min=1e-10)
    if rng.random() < settings.noise_share:
        snr = rng.uniform(*settings.snr_db)
        noise = coloured_noise(x.numel(), rng)
        x = x + noise * (power / (10.0 ** (snr / 10.0))).sqrt()
    peak = x.abs().max().clamp(min=1e-6)
    gain = 10.0 ** (rng.uniform(*settings.gain_db) / 20.0)
    x = x / peak * 0.9 * gain
    if rng.random() < 0.05:  # an overdriven input stage
        x = torch.clamp(x * rng.uniform(1.5, 4.0), -1.0, 1.0)
    return x
