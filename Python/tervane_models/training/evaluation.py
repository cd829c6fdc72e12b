"""Held-out WER of the small recognition model, three ways: the training checkpoint in Python,
the exported bundles run by a Python copy of the library's greedy loop, or the built tool
``vexora_transcribe`` run once per recording (what a user gets).

The held-out recordings are regenerated from ``data/heldout.yaml`` (sentences and espeak-ng
variants never used for training).
"""

from __future__ import annotations

import json
import math
import subprocess
import tempfile
import time
import wave
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

import numpy as np
import torch

from tervane_models.data.commands import generate_heldout
from tervane_models.errors import ModelToolError
from tervane_models.training.asr import load_checkpoint, model_from_checkpoint, word_error_rate

SPARSE_BLANK = 8192
WINDOW_SAMPLES = 240000


def read_wav(path: Path) -> np.ndarray:
    with wave.open(str(path), "rb") as file:
        if file.getsampwidth() != 2 or file.getnchannels() != 1:
            raise ModelToolError(f"{path}: expected 16-bit mono")
        return np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def load_programs(directory: Path) -> Dict[str, torch.jit.ScriptModule]:
    return {name: torch.jit.load(str(Path(directory) / f"{name}.mlmodelc" / "model.pt"))
            for name in ("Preprocessor", "Encoder", "Decoder", "JointDecision")}


def decode_with_bundles(programs, audio: torch.Tensor, window: int = WINDOW_SAMPLES,
                        max_symbols: int = 10) -> Tuple[List[int], Dict[str, torch.Tensor]]:
    """Greedy decoding of one window through the four programs, the way the library runs them:
    a token moves on by its duration (0: it stays on its frame, at most ``max_symbols`` there),
    a blank by its duration but at least one frame. Durations are the indices themselves
    (0 to 4)."""
    signal = torch.zeros(1, max(window, audio.numel()))
    signal[0, : audio.numel()] = audio
    with torch.no_grad():
        pre = programs["Preprocessor"](signal, torch.tensor([audio.numel()], dtype=torch.int32))
        enc = programs["Encoder"](pre["mel"], pre["mel_length"])
        frames = min(int(enc["encoder_length"][0]), math.ceil(audio.numel() / 1280))
        state = [torch.zeros(2, 1, 640), torch.zeros(2, 1, 640)]
        length = torch.tensor([1], dtype=torch.int32)

        def step(token: int) -> torch.Tensor:
            out = programs["Decoder"](torch.tensor([[token]], dtype=torch.int32), length, state[0], state[1])
            state[0], state[1] = out["h_out"], out["c_out"]
            return out["decoder"]

        prediction = step(SPARSE_BLANK)
        tokens: List[int] = []
        frame, emitted_here = 0, 0
        while frame < frames:
            decision = programs["JointDecision"](enc["encoder"][:, :, frame:frame + 1], prediction)
            token, duration = int(decision["token_id"]), int(decision["duration"])
            if token == SPARSE_BLANK:
                frame, emitted_here = frame + max(1, duration), 0
                continue
            tokens.append(token)
            prediction = step(token)
            emitted_here += 1
            if duration > 0 or emitted_here >= max_symbols:
                frame, emitted_here = frame + max(1, duration), 0
    return tokens, enc


def text_from_pieces(pieces: Sequence[str]) -> str:
    return "".join(pieces).replace("\u2581", " ").strip()


def bundle_transcriber(directory: Path) -> Callable[[Path], str]:
    programs = load_programs(directory)
    vocabulary = json.loads((Path(directory) / "parakeet_vocab.json").read_text(encoding="utf-8"))

    def transcribe(path: Path) -> str:
        audio = torch.from_numpy(read_wav(path))
        if audio.numel() > WINDOW_SAMPLES:
            raise ModelToolError(f"{path}: longer than one window; use the tool for long audio")
        tokens, _ = decode_with_bundles(programs, audio)
        return text_from_pieces([vocabulary.get(str(token), "") for token in tokens])

    return transcribe


def checkpoint_transcriber(path: Path) -> Callable[[Path], str]:
    from tervane_models.architectures.small_asr import greedy_decode

    model, tokenizer = model_from_checkpoint(load_checkpoint(path))

    def transcribe(wav: Path) -> str:
        return tokenizer.decode(greedy_decode(model, torch.from_numpy(read_wav(wav))))

    return transcribe


def tool_transcriber(tool: Path, asr_models: Path, diarizer_models: Path) -> Callable[[Path], str]:
    """Runs the tool once per file and reads the text back from its document."""
    scratch = Path(tempfile.mkdtemp(prefix="tervane-heldout-"))

    def transcribe(wav: Path) -> str:
        output = scratch / "out.json"
        result = subprocess.run([str(tool), "--asr-models", str(asr_models), "--diarizer-models",
                                 str(diarizer_models), "--file", str(wav), "--output", str(output)],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise ModelToolError(f"{tool} failed on {wav}: {result.stderr.strip()}")
        document = json.loads(output.read_text(encoding="utf-8"))
        return "".join(token["text"] for token in document["tokens"]).strip()

    return transcribe


def stream_transcriber(tool: Path, asr_models: Path, preset: str) -> Callable[[Path], str]:
    """Runs ``tervane stream`` once per file (fed in 20 ms buffers, as live audio comes) with
    the ``preset`` window settings and reads the text it prints."""
    root = Path(tempfile.mkdtemp(prefix="tervane-stream-"))
    (root / "asr").symlink_to(Path(asr_models).resolve())

    def transcribe(wav: Path) -> str:
        result = subprocess.run([str(tool), "stream", str(wav), "--models", str(root), "--preset", preset],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise ModelToolError(f"{tool} stream failed on {wav}: {result.stderr.strip()}")
        return result.stdout.strip()

    return transcribe


def evaluate_heldout(transcribe: Callable[[Path], str], heldout: Path, limit: int = 0,
                     show: int = 3, log=print) -> Dict[str, dict]:
    """WER per held-out condition; also the audio duration and the time transcription took."""
    results = {}
    for condition, entries in generate_heldout(heldout, limit).items():
        references, hypotheses, audio_seconds, started = [], [], 0.0, time.perf_counter()
        for path, reference in entries:
            hypotheses.append(transcribe(path))
            references.append(reference)
            with wave.open(str(path), "rb") as file:
                audio_seconds += file.getnframes() / file.getframerate()
        elapsed = time.perf_counter() - started
        wer, errors, words = word_error_rate(references, hypotheses)
        results[condition] = {"wer": wer, "errors": errors, "words": words, "items": len(entries),
                              "audio_seconds": audio_seconds, "seconds": elapsed}
        log(f"{condition}: WER {wer * 100:.2f}% ({errors} errors / {words} words, {len(entries)} recordings, "
            f"{audio_seconds:.0f} s of audio in {elapsed:.1f} s, {audio_seconds / max(elapsed, 1e-9):.1f}x real time)")
        for reference, hypothesis in list(zip(references, hypotheses))[:show]:
            log(f"  ref: {reference}\n  hyp: {hypothesis}")
    return results
