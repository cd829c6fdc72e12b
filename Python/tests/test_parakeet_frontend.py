"""The Parakeet mel front end against the published formulas, computed independently in numpy:
Slaney mel matrix, pre-emphasis, centred zero-padded STFT with the symmetric Hann window,
power, mel, log guard, per-feature normalisation over the valid frames only."""

import unittest

import numpy as np
import torch

from tervane_models.architectures.parakeet import Featurizer, ParakeetConfig
from tervane_models.replica.parakeet import slaney_mel_filterbank

RATE, N_FFT, WIN, HOP, MELS = 16000, 512, 400, 160, 128


def hz_to_mel(hz):
    # Slaney: linear below 1 kHz (3 mels per 200 Hz), logarithmic above (27 mels per factor 6.4)
    hz = np.asarray(hz, dtype=np.float64)
    return np.where(hz < 1000, 3 * hz / 200, 15 + 27 * np.log(np.maximum(hz, 1e-9) / 1000) / np.log(6.4))


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    return np.where(mel < 15, 200 * mel / 3, 1000 * 6.4 ** ((mel - 15) / 27))


def reference_filterbank():
    centres = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(RATE / 2), MELS + 2))
    frequencies = np.arange(N_FFT // 2 + 1) * RATE / N_FFT
    bank = np.zeros((MELS, N_FFT // 2 + 1))
    for m in range(MELS):
        low, centre, high = centres[m], centres[m + 1], centres[m + 2]
        for k, f in enumerate(frequencies):
            if low < f <= centre:
                bank[m, k] = (f - low) / (centre - low)
            elif centre < f < high:
                bank[m, k] = (high - f) / (high - centre)
        bank[m] *= 2 / (high - low)  # unit area
    return bank


def reference_features(audio, length, bank):
    x = np.asarray(audio, dtype=np.float64)
    emphasised = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    emphasised[length:] = 0
    padded = np.concatenate([np.zeros(N_FFT // 2), emphasised, np.zeros(N_FFT // 2)])
    n = np.arange(WIN)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / (WIN - 1))
    window = np.zeros(N_FFT)
    window[(N_FFT - WIN) // 2:(N_FFT - WIN) // 2 + WIN] = hann
    frames = 1 + len(x) // HOP
    spectra = np.stack([np.fft.rfft(padded[t * HOP:t * HOP + N_FFT] * window) for t in range(frames)], axis=1)
    mel = np.log(bank @ np.abs(spectra) ** 2 + 2.0 ** -24)
    valid = length // HOP
    mean = mel[:, :valid].mean(axis=1, keepdims=True)
    std = np.sqrt(((mel[:, :valid] - mean) ** 2).sum(axis=1, keepdims=True) / (valid - 1))
    out = (mel - mean) / (std + 1e-5)
    out[:, valid:] = 0
    return out, valid


class MelFrontEndTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bank = reference_filterbank()
        cls.featurizer = Featurizer(ParakeetConfig())
        cls.featurizer.fb.copy_(torch.from_numpy(cls.bank).float().unsqueeze(0))

    def test_replica_filterbank_is_the_slaney_matrix(self):
        np.testing.assert_allclose(slaney_mel_filterbank(RATE, N_FFT, MELS), self.bank, rtol=1e-6, atol=1e-9)

    def test_stored_window_is_symmetric_hann(self):
        n = np.arange(WIN)
        np.testing.assert_allclose(self.featurizer.window.numpy(), 0.5 - 0.5 * np.cos(2 * np.pi * n / (WIN - 1)),
                                   atol=1e-6)

    def test_features_follow_the_formulas(self):
        rng = np.random.default_rng(3)
        t = np.arange(24000) / RATE
        speechlike = (0.4 * np.sin(2 * np.pi * 440 * t) * np.sin(2 * np.pi * 3 * t)
                      + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
        # (samples in the buffer, valid samples): whole buffer; a padded window whose valid
        # length is not a hop multiple; a buffer whose tail past the length is not silent
        cases = [(24000, 24000), (40000, 24000), (24000, 16150)]
        for buffer, length in cases:
            with self.subTest(buffer=buffer, length=length):
                audio = np.zeros(buffer, dtype=np.float32)
                audio[:min(buffer, 24000)] = speechlike[:min(buffer, 24000)]
                expected, valid = reference_features(audio, length, self.bank)
                with torch.no_grad():
                    mel, frames = self.featurizer(torch.from_numpy(audio).unsqueeze(0), torch.tensor([length]))
                self.assertEqual(int(frames[0]), valid)
                self.assertEqual(tuple(mel.shape), (1, MELS, buffer // HOP + 1))
                np.testing.assert_allclose(mel[0].numpy(), expected, atol=5e-4)

    def test_audio_past_the_valid_length_changes_nothing(self):
        rng = np.random.default_rng(5)
        audio = rng.uniform(-0.5, 0.5, 32000).astype(np.float32)
        noisy_tail = audio.copy()
        noisy_tail[20000:] = rng.uniform(-1, 1, 12000)
        silent_tail = audio.copy()
        silent_tail[20000:] = 0
        with torch.no_grad():
            first, _ = self.featurizer(torch.from_numpy(noisy_tail).unsqueeze(0), torch.tensor([20000]))
            second, _ = self.featurizer(torch.from_numpy(silent_tail).unsqueeze(0), torch.tensor([20000]))
        self.assertTrue(torch.equal(first, second))


if __name__ == "__main__":
    unittest.main()
