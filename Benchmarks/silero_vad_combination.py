#!/usr/bin/python3
"""How the eight window probabilities of a 4096-sample block should become one.

Builds recordings of espeak-ng utterances separated by silence and by noise of several
levels, with the speech spans known, runs the Silero v5 module window by window (state and
context carried as the bundle does) and reports, at the library's default threshold, how
often a block's decision matches the block's truth for each combination.

Usage: PYTHONPATH=Python Benchmarks/silero_vad_combination.py silero_vad.onnx
"""

from __future__ import annotations

import argparse
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import torch

from tervane_models.architectures.silero import SileroVadBlock
from tervane_models.convert.silero import load

RATE = 16000
BLOCK = 4096
SENTENCES = (
    "The quick brown fox jumps over the lazy dog.",
    "Please call me back when you have a moment.",
    "We will meet at the station at half past nine.",
    "Numbers like forty two and seven are easy to say.",
    "It was raining all day, so we stayed inside.",
    "Could you pass the salt and the pepper, please?",
)
VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-029")


def speak(text: str, voice: str, speed: int) -> np.ndarray:
    with tempfile.TemporaryDirectory() as work:
        wav = Path(work) / "speech.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", str(wav), text], check=True)
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(wav), "-ar", str(RATE), "-ac", "1",
                              "-f", "f32le", "-"], check=True, capture_output=True).stdout
    samples = np.frombuffer(raw, dtype=np.float32)
    # The utterance proper: from the first to the last sample above 1 % of the peak.
    loud = np.flatnonzero(np.abs(samples) > 0.01 * np.abs(samples).max())
    return samples[loud[0]:loud[-1] + 1].copy()


def gap(kind: str, seconds: float, rng: np.random.Generator) -> np.ndarray:
    count = int(seconds * RATE)
    if kind == "silence":
        return np.zeros(count, np.float32)
    level = {"noise-low": 0.003, "noise-mid": 0.01, "noise-high": 0.03}[kind]
    return (rng.standard_normal(count) * level).astype(np.float32)


def recording(seed: int):
    """Samples, and a per-sample truth mask."""
    rng = np.random.default_rng(seed)
    parts, truth = [], []
    kinds = ("silence", "noise-low", "noise-mid", "noise-high")
    for index, text in enumerate(SENTENCES):
        filler = gap(kinds[(index + seed) % len(kinds)], rng.uniform(0.8, 2.0), rng)
        parts.append(filler)
        truth.append(np.zeros(len(filler), bool))
        speech = speak(text, VOICES[(index + seed) % len(VOICES)], int(rng.integers(140, 190)))
        noise_floor = gap(kinds[(index + seed) % len(kinds)], len(speech) / RATE, rng)
        parts.append(speech * 0.5 + noise_floor[:len(speech)])
        truth.append(np.ones(len(speech), bool))
    parts.append(gap("silence", 1.0, rng))
    truth.append(np.zeros(RATE, bool))
    return np.concatenate(parts), np.concatenate(truth)


def window_probabilities(block_model: SileroVadBlock, samples: np.ndarray) -> np.ndarray:
    """[blocks, 8] probabilities, carrying state and context from block to block."""
    padded = np.concatenate([samples, np.zeros((-len(samples)) % BLOCK, np.float32)])
    hidden = torch.zeros(1, 128)
    cell = torch.zeros(1, 128)
    context = torch.zeros(1, 64)
    rows = []
    with torch.no_grad():
        for start in range(0, len(padded), BLOCK):
            block = torch.from_numpy(padded[start:start + BLOCK]).unsqueeze(0)
            probabilities, hidden, cell = block_model.window_probabilities(torch.cat([context, block], 1), hidden, cell)
            context = block[:, -64:]
            rows.append(probabilities[0].numpy())
    return np.stack(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("onnx", type=Path)
    parser.add_argument("--threshold", type=float, default=0.85)
    parser.add_argument("--recordings", type=int, default=4)
    args = parser.parse_args()
    print(f"threshold {args.threshold}, {args.recordings} recordings")
    block_model = SileroVadBlock(load(args.onnx))
    combinations = {"max": lambda p: p.max(1), "mean": lambda p: p.mean(1), "median": lambda p: np.median(p, 1),
                    "last": lambda p: p[:, -1]}
    # correct, blocks, missed speech, false speech; then the same over blocks that are wholly
    # speech or wholly not (the mixed blocks at the edges of utterances left out)
    totals = {name: [0] * 8 for name in combinations}
    for seed in range(args.recordings):
        samples, truth = recording(seed)
        probabilities = window_probabilities(block_model, samples)
        padded_truth = np.concatenate([truth, np.zeros((-len(truth)) % BLOCK, bool)])
        # A block is speech when at least half of it is.
        fraction = padded_truth.reshape(-1, BLOCK).mean(1)
        block_truth = fraction >= 0.5
        pure = (fraction == 0) | (fraction == 1)
        for name, combine in combinations.items():
            decided = combine(probabilities) >= args.threshold
            for offset, keep in ((0, np.ones_like(pure)), (4, pure)):
                totals[name][offset + 0] += int((decided == block_truth)[keep].sum())
                totals[name][offset + 1] += int(keep.sum())
                totals[name][offset + 2] += int((block_truth & ~decided)[keep].sum())
                totals[name][offset + 3] += int((~block_truth & decided)[keep].sum())
    for name, counts in totals.items():
        print(f"{name:>6}: all blocks {counts[0] / counts[1]:.4f} ({counts[0]}/{counts[1]}; "
              f"speech missed {counts[2]}, false speech {counts[3]}); "
              f"pure blocks {counts[4] / counts[5]:.4f} ({counts[4]}/{counts[5]}; "
              f"speech missed {counts[6]}, false speech {counts[7]})")


if __name__ == "__main__":
    main()
