"""Speech from espeak-ng: one utterance per sentence, at 16 kHz mono, written in shards.

A shard is ``shard-NNNNN.npz`` (``audio`` int16 concatenated, ``offsets`` int64 of length
count + 1) plus ``shard-NNNNN.json`` (text and voice settings per utterance). Shards are
written under a temporary name and renamed, so a reader never sees half of one and a
generator that is stopped can be started again and continues with the next shard.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np
import torch
import torchaudio

from tervane_models.errors import ModelToolError

SAMPLE_RATE = 16000

# espeak-ng's own English voices; the mbrola ones are not installed and flite/festival are kept
# for independent evaluation.
BASE_VOICES = ("en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-029",
               "en-us-nyc", "en-gb-x-gbcwmd")
VARIANTS_DIR = Path("/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v")
# Variants that are too strange to be worth learning from (or only add artefacts).
_UNUSABLE_VARIANTS = {"Mr serious", "Demonic", "UniRobot", "anikaRobot", "croak", "whisper", "whisperf",
                      "Tweaky", "RicishayMax", "RicishayMax2", "RicishayMax3", "kaukovalta"}


def all_variants() -> List[str]:
    names = sorted(path.name for path in VARIANTS_DIR.iterdir() if path.is_file())
    return [""] + [name for name in names if name not in _UNUSABLE_VARIANTS]


# Variants made here, "tv<N>": each a random but fixed voice drawn from its number (pitch range,
# formants, voicing, breath, flutter, roughness), so training can meet far more kinds of voice
# than espeak-ng's few dozen stock variants (a breathy or tense one it never heard is otherwise
# taken for noise). They live in a private copy of espeak-ng's voice folder, made on first use.
CUSTOM_PREFIX = "tv"
ENGLISH_VOICES = "gmw"  # the language family folder that holds every voice of BASE_VOICES


def custom_variant(number: int) -> str:
    """The variant file of "tv<number>". The Klatt source models stay with the stock variants."""
    rng = random.Random(f"tervane-variant-{number}")
    female = rng.random() < 0.5
    low = rng.randint(125, 215) if female else rng.randint(55, 120)
    lines = ["language variant", f"name {CUSTOM_PREFIX}{number}", f"gender {'female' if female else 'male'}",
             f"pitch {low} {low + rng.randint(30, 150)}"]
    scale = rng.uniform(0.95, 1.22) if female else rng.uniform(0.84, 1.08)
    for formant in range(9):
        lines.append(f"formant {formant} {round(100 * scale * rng.uniform(0.93, 1.07))} "
                     f"{rng.randint(55, 165)} {rng.randint(70, 170)}")
    lines.append(f"voicing {rng.randint(20, 60) if rng.random() < 0.35 else rng.randint(60, 100)}")
    if rng.random() < 0.35:
        lines.append("breath " + " ".join(str(rng.randint(0, 50)) for _ in range(8)))
    lines.append(f"flutter {rng.randint(0, 24)}")
    lines.append(f"roughness {rng.randint(0, 5)}")
    lines.append(f"consonants {rng.randint(60, 150)} {rng.randint(30, 150)}")
    if rng.random() < 0.25:
        lines.append(f"echo {rng.randint(10, 80)} {rng.randint(5, 40)}")
    return "\n".join(lines) + "\n"


# Made variants per private espeak-ng folder: it lists every voice and variant it finds and
# stops at 349, so each folder holds one block of them.
VARIANTS_PER_HOME = 200


def custom_variant_home(block: int = 0) -> Path:
    """A folder for espeak-ng's --path: its data with the English voices and one block of the
    made variants only (the other languages and the stock variants are left out; those are
    spoken without --path)."""
    home = Path(tempfile.gettempdir()) / (f"tervane-espeak-{os.getuid()}-v2" + (f"-{block}" if block else ""))
    if (home / "espeak-ng-data" / "voices" / "!v").is_dir():
        return home
    system = VARIANTS_DIR.parent.parent
    staging = Path(tempfile.mkdtemp(prefix="tervane-espeak-", dir=tempfile.gettempdir()))
    staged = staging / "espeak-ng-data"
    (staged / "voices" / "!v").mkdir(parents=True)
    (staged / "lang").mkdir()
    for entry in system.iterdir():
        if entry.name not in ("voices", "lang"):
            (staged / entry.name).symlink_to(entry)
    (staged / "lang" / ENGLISH_VOICES).symlink_to(system / "lang" / ENGLISH_VOICES)
    try:
        os.rename(staging, home)  # another process may have made it first: then use that one
    except OSError:
        shutil.rmtree(staging, ignore_errors=True)
    return home


def _custom_variant_file(variant: str) -> Path:
    number = int(variant[len(CUSTOM_PREFIX):])
    home = custom_variant_home(number // VARIANTS_PER_HOME)
    path = home / "espeak-ng-data" / "voices" / "!v" / variant
    if not path.exists():
        temporary = path.with_name(f".{variant}.{os.getpid()}")
        temporary.write_text(custom_variant(number), encoding="utf-8")
        os.replace(temporary, path)
    return home


@dataclass(frozen=True)
class VoiceSettings:
    voice: str
    variant: str
    speed: int      # words per minute (-s)
    pitch: int      # 0..99 (-p)
    word_gap: int   # extra pause between words, in 10 ms units (-g)

    @property
    def name(self) -> str:
        return self.voice + (f"+{self.variant}" if self.variant else "")

    @staticmethod
    def sample(rng: random.Random, variants: Sequence[str]) -> "VoiceSettings":
        return VoiceSettings(voice=rng.choice(BASE_VOICES), variant=rng.choice(list(variants)),
                             speed=int(rng.triangular(120, 230, 165)), pitch=rng.randint(20, 80),
                             word_gap=rng.choice([0, 0, 0, 1, 2, 4]))


def synthesise(text: str, settings: VoiceSettings) -> np.ndarray:
    """float32 samples at 16 kHz of ``text`` spoken with ``settings``."""
    command = ["espeak-ng", "-v", settings.name, "-s", str(settings.speed), "-p", str(settings.pitch),
               "-g", str(settings.word_gap), "--stdout", text]
    if settings.variant.startswith(CUSTOM_PREFIX):
        command[1:1] = ["--path", str(_custom_variant_file(settings.variant))]
    result = subprocess.run(command, capture_output=True, check=False)
    if result.returncode != 0 or len(result.stdout) <= 44:
        raise ModelToolError(f"espeak-ng failed for voice {settings.name}: "
                             f"{result.stderr.decode(errors='replace').strip()}")
    header = result.stdout[:44]
    if header[:4] != b"RIFF" or header[36:40] != b"data":
        raise ModelToolError("espeak-ng wrote an unexpected WAV header")
    rate = int.from_bytes(header[24:28], "little")
    samples = np.frombuffer(result.stdout[44:], dtype="<i2").astype(np.float32) / 32768.0
    waveform = torch.from_numpy(samples)
    if rate != SAMPLE_RATE:
        waveform = torchaudio.functional.resample(waveform, rate, SAMPLE_RATE)
    return waveform.numpy()


def codec_round_trip(samples: np.ndarray, codec: str, bitrate: str) -> np.ndarray:
    """Encodes and decodes with ffmpeg, as a recording that went through a lossy channel."""
    pcm = (np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes()
    codec_args = {"opus": ["-c:a", "libopus", "-f", "ogg"], "mp3": ["-c:a", "libmp3lame", "-f", "mp3"],
                  "vorbis": ["-c:a", "libvorbis", "-f", "ogg"]}[codec]
    encode = subprocess.run(["ffmpeg", "-v", "error", "-f", "s16le", "-ar", str(SAMPLE_RATE), "-ac", "1",
                             "-i", "-", *codec_args, "-b:a", bitrate, "-"],
                            input=pcm, capture_output=True, check=False)
    if encode.returncode != 0:
        raise ModelToolError(f"ffmpeg could not encode {codec}: {encode.stderr.decode(errors='replace')}")
    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "s16le", "-ar", str(SAMPLE_RATE),
                             "-ac", "1", "-"], input=encode.stdout, capture_output=True, check=False)
    if decode.returncode != 0:
        raise ModelToolError(f"ffmpeg could not decode {codec}: {decode.stderr.decode(errors='replace')}")
    decoded = np.frombuffer(decode.stdout, dtype="<i2").astype(np.float32) / 32768.0
    # Codecs add a little delay and padding; keep the original length.
    result = np.zeros_like(samples)
    result[:min(len(samples), len(decoded))] = decoded[:len(samples)]
    return result


def write_shard(directory: Path, index: int, clips: List[np.ndarray], items: List[dict]) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    offsets = np.zeros(len(clips) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(clip) for clip in clips])
    audio = np.concatenate([(np.clip(clip, -1, 1) * 32767).astype(np.int16) for clip in clips])
    stem = directory / f"shard-{index:05d}"
    temporary = directory / f".shard-{index:05d}.tmp.npz"
    np.savez(temporary, audio=audio, offsets=offsets)
    Path(str(stem) + ".json.tmp").write_text(json.dumps(items), encoding="utf-8")
    os.replace(str(stem) + ".json.tmp", str(stem) + ".json")
    os.replace(temporary, str(stem) + ".npz")  # the npz last: it marks the shard complete
    return Path(str(stem) + ".npz")


def read_shard(path: Path):
    """(audio int16, offsets, items) of one complete shard."""
    with np.load(path) as data:
        audio, offsets = data["audio"], data["offsets"]
    items = json.loads(Path(str(path)[:-4] + ".json").read_text(encoding="utf-8"))
    return audio, offsets, items


def complete_shards(directory: Path) -> List[Path]:
    return sorted(Path(directory).glob("shard-*.npz"))


def generate_shards(sentences: Sequence[str], directory: Path, variants: Sequence[str], shard_size: int,
                    shards: int, seed: int, codec_share: float = 0.15, first_shard: Optional[int] = None,
                    log=print) -> None:
    """Writes ``shards`` shards of ``shard_size`` utterances each. Shard k draws its sentences
    and voices from a generator seeded by (seed, k), so any shard can be made again alone."""
    existing = {int(path.stem.split("-")[1]) for path in complete_shards(directory)}
    start = first_shard if first_shard is not None else 0
    for index in range(start, start + shards):
        if index in existing:
            continue
        rng = random.Random(seed * 1_000_003 + index)
        clips, items = [], []
        for _ in range(shard_size):
            text = rng.choice(sentences)
            settings = VoiceSettings.sample(rng, variants)
            samples = synthesise(text, settings)
            item = {"text": text, **asdict(settings), "codec": ""}
            if rng.random() < codec_share:
                codec = rng.choice(["opus", "mp3", "vorbis"])
                bitrate = {"opus": rng.choice(["12k", "16k", "24k"]), "mp3": rng.choice(["24k", "32k", "48k"]),
                           "vorbis": rng.choice(["32k", "48k"])}[codec]
                samples = codec_round_trip(samples, codec, bitrate)
                item["codec"] = f"{codec}@{bitrate}"
            clips.append(samples)
            items.append(item)
        path = write_shard(Path(directory), index, clips, items)
        seconds = sum(len(c) for c in clips) / SAMPLE_RATE
        log(f"wrote {path.name}: {len(clips)} utterances, {seconds / 60:.1f} min of speech")
