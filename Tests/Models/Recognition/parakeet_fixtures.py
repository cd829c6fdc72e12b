"""Everything the C++ Parakeet tests read, made in one process through the model command line.

    parakeet_fixtures.py OUTDIR BIAS_TOKENS

Writes into OUTDIR the conversions of a tiny v3 replica, float32/, half/ (--half) and one
folder per reduced compute precision (bfloat16/, int8/, bfloat16+int8/), and of one biased
toward BIAS_TOKENS, biased/ and biased-PRECISION/ (the replicas themselves are removed once
converted);
and reference/ with audio.f32
(the test signal, raw little-endian float32), mel.f32 and encoder.f32 (the Python modules'
outputs for that signal zero-padded to one 240000-sample window), and reference.json with the
valid lengths and, for two prediction states (blank-primed, then after one token), the joint's
decision at every valid frame.
"""

import json
import sys
from pathlib import Path

import numpy as np
import torch

from tervane_models import cli
from tervane_models.architectures.parakeet import tdt_decision
from tervane_models.convert.parakeet import build_model, read_checkpoint

WINDOW = 240000
SECONDS = 3.7
FOLLOW_TOKEN = 5
REDUCED = ("bfloat16", "int8", "bfloat16+int8")


def test_signal(samples: int) -> np.ndarray:
    rng = np.random.default_rng(7)
    t = np.arange(samples) / 16000.0
    chirp = 0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t)
    bursts = (np.sin(2 * np.pi * 2.5 * t) > 0).astype(np.float64)
    return (chirp * bursts + 0.02 * rng.standard_normal(samples)).astype(np.float32)


def reference(checkpoint_path: Path, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)
    model = build_model(read_checkpoint(Path(checkpoint_path)))
    vocab = model.config.vocab_size
    samples = int(SECONDS * 16000)
    audio = test_signal(samples)
    audio.tofile(out / "audio.f32")
    window = torch.zeros(1, WINDOW)
    window[0, :samples] = torch.from_numpy(audio)
    with torch.no_grad():
        mel, mel_length = model.preprocessor(window, torch.tensor([samples]))
        encoded, encoded_length = model.encoder(mel, mel_length)
        frames = int(encoded_length[0])
        hidden = torch.zeros(2, 1, model.config.pred_hidden)
        cell = torch.zeros(2, 1, model.config.pred_hidden)
        states = {}
        primed, hidden, cell = model.decoder(torch.tensor([[vocab]]), hidden, cell)
        states["primed"] = primed
        states["after_token"], _, _ = model.decoder(torch.tensor([[FOLLOW_TOKEN]]), hidden, cell)
        decisions = {}
        for name, prediction in states.items():
            logits = model.joint(encoded[0, :, :frames].transpose(0, 1), prediction[0, 0].expand(frames, -1))
            token, probability, duration = tdt_decision(logits, vocab)
            decisions[name] = [[int(a), float(b), int(c)] for a, b, c in zip(token, probability, duration)]
    mel.numpy().astype(np.float32).tofile(out / "mel.f32")
    encoded.numpy().astype(np.float32).tofile(out / "encoder.f32")
    (out / "reference.json").write_text(json.dumps({
        "samples": samples, "window": WINDOW, "vocabSize": vocab, "followToken": FOLLOW_TOKEN,
        "melShape": list(mel.shape), "melLength": int(mel_length[0]),
        "encoderShape": list(encoded.shape), "encoderLength": frames,
        "decisions": decisions}))


def main(out: str, bias_tokens: str) -> int:
    out = Path(out)
    steps = (
        ["replica", "parakeet", "--version", "v3", "--size", "tiny", str(out / "tiny.nemo")],
        ["convert", "parakeet", str(out / "tiny.nemo"), str(out / "float32"), "--version", "v3"],
        ["convert", "parakeet", str(out / "tiny.nemo"), str(out / "half"), "--version", "v3", "--half"],
        ["replica", "parakeet", "--version", "v3", "--size", "tiny", "--bias-tokens", bias_tokens,
         str(out / "biased.nemo")],
        ["convert", "parakeet", str(out / "biased.nemo"), str(out / "biased"), "--version", "v3"],
    ) + tuple(step for precision in REDUCED for step in (
        ["convert", "parakeet", str(out / "tiny.nemo"), str(out / precision), "--version", "v3",
         "--precision", precision],
        ["convert", "parakeet", str(out / "biased.nemo"), str(out / f"biased-{precision}"), "--version", "v3",
         "--precision", precision]))
    for arguments in steps:
        status = cli.main(arguments)
        if status != 0:
            print(f"tervane-models {' '.join(arguments)} ended with status {status}", file=sys.stderr)
            return status
    reference(out / "tiny.nemo", out / "reference")
    for replica in ("tiny.nemo", "biased.nemo"):  # the bundles are what the tests read
        (out / replica).unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
