"""Synthetic conversations for the diarization models: speakers, an utterance bank, mixing, RTTM.

A speaker is an espeak-ng English voice with its own variant, pitch and speed, and a formant
shift made with sox (``pitch`` moves every frequency, formants included, while keeping the
tempo; espeak's own pitch setting then puts the fundamental back where the speaker wants it).
The speaker table is derived from a seed and written once to ``diarization_speakers.yaml``,
which is committed: it fixes which speakers are held out, and held-out speakers use only
variants no training speaker uses.

Utterances are trimmed to their speech before they are placed, so the reference turns are the
exact extents of the synthesised speech. Conversations are composed from a per-speaker bank of
such utterances (synthesised once) or, for evaluation, synthesised directly.
"""

from __future__ import annotations

import json
import math
import os
import random
import subprocess
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import yaml

from tervane_models.data import augment, speech
from tervane_models.errors import ModelToolError

SAMPLE_RATE = speech.SAMPLE_RATE
SPEAKER_FILE = Path(__file__).with_name("diarization_speakers.yaml")
# Variants no training speaker uses: the held-out speakers are made from these alone.
HELDOUT_VARIANTS = ("m4", "f3", "Annie", "benjamin", "klatt3", "m6", "f5")
BACKCHANNELS = ("yes", "right", "okay", "uh huh", "mm hmm", "sure", "really?", "i see", "yeah", "no")

# Trimming: speech is where a 5 ms frame's RMS reaches 40 dB below the utterance's peak frame.
_TRIM_FRAME = 80
_TRIM_DB = 40.0


@dataclass(frozen=True)
class Speaker:
    name: str
    voice: str
    variant: str
    pitch: int       # espeak 0..99
    speed: int       # words per minute
    shift: float     # formant (vocal tract) factor applied with sox, 1.0 = none
    heldout: bool
    # A development speaker: held out of training like the test speakers, made from the same
    # variants, but kept out of the held-out test so that settings can be chosen on it.
    dev: bool = False

    def settings(self) -> speech.VoiceSettings:
        return speech.VoiceSettings(voice=self.voice, variant=self.variant, speed=self.speed, pitch=self.pitch,
                                    word_gap=0)


def _entry(speaker: Speaker) -> dict:
    """A speaker as the table stores it: ``dev`` only where it is set."""
    entry = asdict(speaker)
    if not entry["dev"]:
        del entry["dev"]
    return entry


def _speaker_key(voice: str, variant: str, pitch: int, speed: int, shift: float) -> tuple:
    """Two speakers closer than this in every setting would be the same person."""
    return voice, variant, pitch // 8, speed // 15, round(shift / 0.04)


def _draw(rng: random.Random, variant) -> tuple:
    """(voice, variant, pitch, speed, shift) of a new speaker; ``variant`` is the one to use or a
    list to choose it from. The draws keep one order, so the table can be made again."""
    voice = rng.choice(speech.BASE_VOICES)
    if not isinstance(variant, str):
        variant = rng.choice(variant)
    return voice, variant, rng.randint(15, 85), int(rng.triangular(125, 215, 165)), round(rng.uniform(0.86, 1.16), 3)


def _read_table(path: Path) -> Tuple[dict, List[Speaker]]:
    document = yaml.safe_load(Path(path).read_text(encoding="utf-8"))
    return document, [Speaker(**entry) for entry in document["speakers"]]


def _write_table(path: Path, document: dict, speakers: Sequence[Speaker]) -> None:
    document["speakers"] = [_entry(s) for s in speakers]
    Path(path).write_text(yaml.safe_dump(document, sort_keys=False, default_flow_style=None, width=200),
                          encoding="utf-8")


def make_speaker_table(count: int = 320, heldout: int = 32, seed: int = 20) -> List[Speaker]:
    """``count`` distinct speakers, the last ``heldout`` of them held out."""
    rng = random.Random(seed)
    training_variants = [v for v in speech.all_variants() if v not in HELDOUT_VARIANTS]
    seen = set()
    speakers: List[Speaker] = []
    while len(speakers) < count:
        held = len(speakers) >= count - heldout
        candidate = _draw(rng, list(HELDOUT_VARIANTS) if held else training_variants)
        key = _speaker_key(*candidate)
        if key in seen:
            continue
        seen.add(key)
        prefix = "H" if held else "T"
        speakers.append(Speaker(f"{prefix}{len(speakers):03d}", *candidate, heldout=held))
    return speakers


def write_speaker_table(path: Path = SPEAKER_FILE) -> List[Speaker]:
    speakers = make_speaker_table()
    document = {
        "about": "Speakers of the synthetic conversations. Held-out speakers (heldout: true) use only the "
                 "variants listed under heldout_variants, which no training speaker uses; they are never used "
                 "for training, tuning or choosing models, only for the held-out evaluation.",
        "heldout_variants": list(HELDOUT_VARIANTS),
    }
    _write_table(path, document, speakers)
    return speakers


def add_custom_speakers(count: int, path: Path = SPEAKER_FILE, seed: int = 21) -> List[Speaker]:
    """Appends ``count`` training speakers, each with a variant made here that no other speaker
    uses (see ``speech.custom_variant``); the table's existing speakers stay as they are."""
    document, speakers = _read_table(path)
    used = {s.variant for s in speakers if s.variant.startswith(speech.CUSTOM_PREFIX)}
    rng = random.Random(f"{seed}-{len(speakers)}")
    number = 0
    added = []
    while len(added) < count:
        variant = f"{speech.CUSTOM_PREFIX}{number}"
        number += 1
        if variant in used:
            continue
        added.append(Speaker(f"T{len(speakers) + len(added):03d}", *_draw(rng, variant), heldout=False))
    _write_table(path, document, speakers + added)
    return added


def add_dev_speakers(count: int, path: Path = SPEAKER_FILE, seed: int = 22) -> List[Speaker]:
    """Appends ``count`` development speakers (``D`` names, ``heldout`` and ``dev`` both true)
    drawn like the held-out speakers and distinct from every speaker already in the table."""
    document, speakers = _read_table(path)
    seen = {_speaker_key(s.voice, s.variant, s.pitch, s.speed, s.shift) for s in speakers}
    rng = random.Random(f"{seed}-{len(speakers)}")
    added: List[Speaker] = []
    while len(added) < count:
        candidate = _draw(rng, HELDOUT_VARIANTS)
        key = _speaker_key(*candidate)
        if key in seen:
            continue
        seen.add(key)
        added.append(Speaker(f"D{len(speakers) + len(added):03d}", *candidate, heldout=True, dev=True))
    _write_table(path, document, speakers + added)
    return added


def load_speakers(path: Path = SPEAKER_FILE) -> List[Speaker]:
    if not Path(path).exists():
        raise ModelToolError(f"no speaker table at {path}; run 'data conversations speakers' first")
    return _read_table(path)[1]


# ---------------------------------------------------------------------------------------------
# Utterances


def formant_shift(samples: np.ndarray, factor: float) -> np.ndarray:
    """Every frequency scaled by ``factor``, duration kept (sox ``pitch``)."""
    if abs(factor - 1.0) < 1e-3 or samples.size == 0:
        return samples
    cents = 1200.0 * math.log2(factor)
    raw = np.ascontiguousarray(samples, dtype="<f4").tobytes()
    result = subprocess.run(["sox", "-t", "f32", "-r", str(SAMPLE_RATE), "-c", "1", "-", "-t", "f32", "-",
                             "pitch", f"{cents:.1f}", "rate", str(SAMPLE_RATE)],
                            input=raw, capture_output=True, check=False)
    if result.returncode != 0:
        raise ModelToolError(f"sox failed: {result.stderr.decode(errors='replace').strip()}")
    return np.frombuffer(result.stdout, dtype="<f4").copy()


def speech_extent(samples: np.ndarray) -> Tuple[int, int]:
    """[first, last) sample of the speech in ``samples``; (0, 0) when there is none."""
    frames = samples.size // _TRIM_FRAME
    if frames == 0:
        return 0, 0
    rms = np.sqrt(np.mean(samples[:frames * _TRIM_FRAME].reshape(frames, _TRIM_FRAME).astype(np.float64) ** 2, axis=1))
    peak = rms.max()
    if peak <= 1e-6:
        return 0, 0
    active = np.nonzero(rms >= peak * 10.0 ** (-_TRIM_DB / 20.0))[0]
    return int(active[0]) * _TRIM_FRAME, int(active[-1] + 1) * _TRIM_FRAME


def utterance(text: str, speaker: Speaker) -> np.ndarray:
    """``text`` spoken by ``speaker``, trimmed to its speech."""
    samples = formant_shift(speech.synthesise(text, speaker.settings()), speaker.shift)
    start, end = speech_extent(samples)
    return samples[start:end].astype(np.float32)


def conversation_sentences(sentences: Sequence[str], max_words: int = 14) -> List[str]:
    """Turn-sized sentences: long ones make monologues, not conversations."""
    return [s for s in sentences if len(s.split()) <= max_words]


class UtteranceBank:
    """Trimmed utterances per speaker, one ``NAME.npz`` each (``audio`` int16, ``offsets``,
    ``kinds``: 0 sentence, 1 backchannel). Written under a temporary name and renamed, so a
    stopped generator resumes with the next speaker."""

    def __init__(self, directory: Path):
        self.directory = Path(directory)
        self._cache: Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray]] = {}

    def path(self, speaker: str) -> Path:
        return self.directory / f"{speaker}.npz"

    def generate(self, speakers: Sequence[Speaker], sentences: Sequence[str], per_speaker: int,
                 backchannels: int = 4, seed: int = 20, log=print) -> None:
        self.directory.mkdir(parents=True, exist_ok=True)
        for number, speaker in enumerate(speakers):
            target = self.path(speaker.name)
            if target.exists():
                continue
            rng = random.Random(f"{seed}-{speaker.name}")
            clips, kinds = [], []
            for text in rng.sample(list(sentences), per_speaker):
                clips.append(utterance(text, speaker))
                kinds.append(0)
            for text in rng.sample(BACKCHANNELS, backchannels):
                clips.append(utterance(text, speaker))
                kinds.append(1)
            offsets = np.zeros(len(clips) + 1, dtype=np.int64)
            offsets[1:] = np.cumsum([c.size for c in clips])
            audio = np.concatenate([(np.clip(c, -1, 1) * 32767).astype(np.int16) for c in clips])
            temporary = self.directory / f".{speaker.name}.tmp.npz"
            np.savez(temporary, audio=audio, offsets=offsets, kinds=np.asarray(kinds, np.int8))
            os.replace(temporary, target)
            if (number + 1) % 20 == 0:
                log(f"bank: {number + 1}/{len(speakers)} speakers")

    def available(self, speakers: Sequence[Speaker]) -> List[Speaker]:
        return [s for s in speakers if self.path(s.name).exists()]

    def _load(self, speaker: str):
        if speaker not in self._cache:
            with np.load(self.path(speaker)) as data:
                self._cache[speaker] = (data["audio"], data["offsets"], data["kinds"])
        return self._cache[speaker]

    def draw(self, speaker: str, kind: int, rng: random.Random) -> np.ndarray:
        audio, offsets, kinds = self._load(speaker)
        choices = np.nonzero(kinds == kind)[0]
        if choices.size == 0:
            choices = np.arange(kinds.size)
        index = int(choices[rng.randrange(choices.size)])
        return audio[offsets[index]:offsets[index + 1]].astype(np.float32) / 32768.0


# ---------------------------------------------------------------------------------------------
# Composition


@dataclass(frozen=True)
class Turn:
    speaker: str
    start: float   # seconds
    end: float


@dataclass
class Conversation:
    audio: np.ndarray
    turns: List[Turn]

    @property
    def duration(self) -> float:
        return self.audio.size / SAMPLE_RATE


# Utterance source: (speaker name, 0 sentence / 1 backchannel, rng) -> trimmed samples.
Source = Callable[[str, int, random.Random], np.ndarray]


def compose(rng: random.Random, speakers: Sequence[str], source: Source, duration: float,
            start: float = 0.3, backchannel_share: float = 0.2, degrade: bool = True) -> Conversation:
    """Turns of ``speakers`` until ``duration`` seconds: pauses, fast exchanges, overlaps of up
    to 2 s and backchannels; then one room and one noise for the whole recording.

    At most two voices overlap at any time (the segmentation classes stop at pairs of a
    speaker's local three, and three at once is rare in conversation anyway). ``start`` may be
    negative: the first utterance then begins before the recording, as in a window cut from a
    longer conversation.
    """
    total = int(round(duration * SAMPLE_RATE))
    mix = np.zeros(total, dtype=np.float32)
    placed: List[Tuple[int, int, str]] = []  # sample extents, clipped to the recording
    gains = {name: 10.0 ** (rng.uniform(-6.0, 0.0) / 20.0) for name in speakers}

    def busy(begin: int, end: int, ignore: str = "") -> int:
        """How many utterances of other voices sound somewhere in [begin, end)."""
        return sum(1 for b, e, n in placed if n != ignore and b < end and e > begin)

    def free_of(name: str, begin: int, end: int) -> bool:
        return all(not (b < end and e > begin) for b, e, n in placed if n == name)

    def place(name: str, samples: np.ndarray, at: int) -> Optional[Tuple[int, int]]:
        begin, end = at, at + samples.size
        clipped_begin, clipped_end = max(begin, 0), min(end, total)
        if clipped_end <= clipped_begin:
            return None
        gain = gains[name] * 10.0 ** (rng.uniform(-2.0, 2.0) / 20.0)
        mix[clipped_begin:clipped_end] += gain * samples[clipped_begin - begin:clipped_end - begin]
        placed.append((clipped_begin, clipped_end, name))
        return begin, end

    cursor = int(start * SAMPLE_RATE)
    previous: Optional[str] = None
    empty = 0
    while cursor < total:
        if len(speakers) > 1 and previous is not None and rng.random() < 0.85:
            name = rng.choice([s for s in speakers if s != previous])
        else:
            name = rng.choice(list(speakers))
        samples = source(name, 0, rng)
        if samples.size == 0:
            empty += 1
            if empty > 20:
                raise ModelToolError(f"no speech from the utterance source for {name}")
            continue
        roll = rng.random()
        if previous is None:
            gap = 0.0
        elif roll < 0.45:
            gap = rng.uniform(0.15, 1.2)
        elif roll < 0.7:
            gap = rng.uniform(0.0, 0.25)
        elif roll < 0.9 and name != previous:
            gap = -rng.uniform(0.2, 2.0)
        else:
            gap = rng.uniform(1.2, 3.0)
        at = cursor + int(gap * SAMPLE_RATE)
        if gap < 0:
            # An overlap never swallows more than most of either utterance.
            last = next(((b, e) for b, e, n in reversed(placed) if n == previous), None)
            longest = int(0.7 * min(samples.size, (last[1] - last[0]) if last else samples.size))
            at = max(at, cursor - longest)
            if busy(at, at + samples.size, ignore=name) > 1:
                at = cursor
        while not free_of(name, at, at + samples.size):
            at += int(0.1 * SAMPLE_RATE)
        extent = place(name, samples, at)
        previous = name
        cursor = max(cursor, at + samples.size)
        # A listener's backchannel inside a long enough turn, where nobody else speaks.
        if extent and len(speakers) > 1 and samples.size > 1.5 * SAMPLE_RATE and rng.random() < backchannel_share:
            listener = rng.choice([s for s in speakers if s != name])
            short = source(listener, 1, rng)
            spot = extent[0] + int(rng.uniform(0.3, max(0.31, samples.size / SAMPLE_RATE - 0.6)) * SAMPLE_RATE)
            if busy(spot, spot + short.size, ignore=listener) <= 1 and free_of(listener, spot, spot + short.size):
                place(listener, short, spot)

    turns = sorted((Turn(n, b / SAMPLE_RATE, e / SAMPLE_RATE) for b, e, n in placed), key=lambda t: (t.start, t.end))
    audio = degrade_recording(mix, rng) if degrade else mix
    return Conversation(audio=audio, turns=turns)


def degrade_recording(samples: np.ndarray, rng: random.Random) -> np.ndarray:
    """One room and one background for the whole recording, then a level."""
    x = torch.from_numpy(samples)
    if rng.random() < 0.4:
        response = augment.room_impulse_response(rng)
        size = 1 << (x.numel() + response.numel() - 2).bit_length()
        x = torch.fft.irfft(torch.fft.rfft(x, size) * torch.fft.rfft(response, size), size)[:x.numel()]
    power = x.pow(2).mean().clamp(min=1e-10)
    if rng.random() < 0.75:
        snr = rng.uniform(5.0, 35.0)
        x = x + augment.coloured_noise(x.numel(), rng) * (power / 10.0 ** (snr / 10.0)).sqrt()
    peak = x.abs().max().clamp(min=1e-6)
    return (x / peak * 10.0 ** (rng.uniform(-20.0, -1.0) / 20.0)).numpy().astype(np.float32)


def speaker_count(rng: random.Random, weights: Sequence[float] = (0.15, 0.4, 0.3, 0.15)) -> int:
    """1 to 4 speakers with the given weights."""
    return rng.choices(range(1, len(weights) + 1), weights=weights)[0]


# ---------------------------------------------------------------------------------------------
# Files


def rttm_lines(recording: str, turns: Sequence[Turn]) -> List[str]:
    return [f"SPEAKER {recording} 1 {t.start:.3f} {t.end - t.start:.3f} <NA> <NA> {t.speaker} <NA> <NA>"
            for t in turns]


def read_rttm(path: Path) -> Dict[str, List[Turn]]:
    """Recording -> turns."""
    result: Dict[str, List[Turn]] = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        fields = line.split()
        if len(fields) < 8 or fields[0] != "SPEAKER":
            continue
        start, length = float(fields[3]), float(fields[4])
        result.setdefault(fields[1], []).append(Turn(fields[7], start, start + length))
    return result


def write_conversation(directory: Path, name: str, conversation: Conversation, details: dict) -> Path:
    from tervane_models.data.commands import write_wav

    directory = Path(directory)
    wav = directory / f"{name}.wav"
    write_wav(wav, conversation.audio)
    (directory / f"{name}.rttm").write_text("\n".join(rttm_lines(name, conversation.turns)) + "\n", encoding="utf-8")
    (directory / f"{name}.json").write_text(json.dumps(details), encoding="utf-8")
    return wav


def direct_source(speakers: Dict[str, Speaker], sentences: Sequence[str]) -> Source:
    """Synthesises every utterance on demand (evaluation sets, where nothing is reused)."""
    def draw(name: str, kind: int, rng: random.Random) -> np.ndarray:
        text = rng.choice(BACKCHANNELS) if kind == 1 else rng.choice(list(sentences))
        return utterance(text, speakers[name])
    return draw


def generate_set(directory: Path, speakers: Sequence[Speaker], sentences: Sequence[str], count: int,
                 duration: Tuple[float, float], seed: int, counts: Sequence[float] = (0.15, 0.4, 0.3, 0.15),
                 log=print) -> List[Path]:
    """``count`` conversations (wav, rttm, json) from ``speakers``; each drawn from a generator
    seeded by (seed, number), so an interrupted set is finished by running it again."""
    table = {s.name: s for s in speakers}
    source = direct_source(table, sentences)
    written = []
    for number in range(count):
        name = f"conv-{number:04d}"
        wav = Path(directory) / f"{name}.wav"
        if not wav.exists():
            rng = random.Random(seed * 1_000_003 + number)
            chosen = rng.sample(sorted(table), speaker_count(rng, counts))
            length = rng.uniform(*duration)
            conversation = compose(rng, chosen, source, length)
            write_conversation(Path(directory), name, conversation, {"speakers": chosen, "seconds": length})
            log(f"{name}: {len(chosen)} speakers, {length:.0f} s, {len(conversation.turns)} turns")
        written.append(wav)
    return written
