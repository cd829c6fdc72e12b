"""``tervane-models evaluate diarization``: DER of the diarizer on held-out conversations.

Generates the held-out set when it is missing (held-out speakers only), runs
``vexora_transcribe`` on every recording, and prints DER, missed speech, false alarm, confusion
and the speaker-count error per recording and over the set.
"""

from __future__ import annotations

import json
import subprocess
import tempfile
import time
from pathlib import Path
from typing import List, Tuple

from tervane_models.errors import ModelToolError
from tervane_models.evaluation.der import Score, Segment, score

DEFAULT_SET = Path("/work/cache/diar-data/heldout")


def reference_of(rttm: Path) -> List[Segment]:
    from tervane_models.data.conversations import read_rttm

    turns = [t for turns in read_rttm(rttm).values() for t in turns]
    return [(t.speaker, t.start, t.end) for t in turns]


def tool_diarization(tool: Path, asr_models: Path, diarizer_models: Path, wav: Path) -> Tuple[List[Segment], float, str]:
    """(turns of the tool's document, wall seconds, standard error)."""
    with tempfile.TemporaryDirectory() as folder:
        output = Path(folder) / "out.json"
        started = time.monotonic()
        result = subprocess.run([str(tool), "--asr-models", str(asr_models), "--diarizer-models", str(diarizer_models),
                                 "--file", str(wav), "--output", str(output)], capture_output=True, text=True)
        seconds = time.monotonic() - started
        if result.returncode != 0:
            raise ModelToolError(f"{tool} failed on {wav}: {result.stderr.strip()}")
        document = json.loads(output.read_text(encoding="utf-8"))
    turns = [(t["id"], t["startMs"] / 1000.0, t["endMs"] / 1000.0) for t in document["speakers"]]
    return turns, seconds, result.stderr


def ensure_set(directory: Path, count: int, corpus: Path, seed: int, speaker_count: int = 0) -> List[Path]:
    from tervane_models.data import conversations
    from tervane_models.data.diarization_commands import sentences, speaker_count_weights, speaker_role

    speakers = [s for s in conversations.load_speakers() if speaker_role(s) == "heldout"]
    return conversations.generate_set(directory, speakers, sentences(corpus), count, (40.0, 90.0), seed,
                                      counts=speaker_count_weights(speaker_count),
                                      log=lambda line: print(line, flush=True))


def percent(value: float) -> str:
    return f"{100.0 * value:.2f}%"


def driver_diarization(driver: Path, mode: str, models: Path, wav: Path, *extra: str) -> Tuple[List[Segment], float, str]:
    """(turns printed by the diarization driver, wall seconds, standard error)."""
    started = time.monotonic()
    result = subprocess.run([str(driver), mode, str(models), str(wav), *extra], capture_output=True, text=True)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise ModelToolError(f"{driver} failed on {wav}: {result.stderr.strip()}")
    turns = []
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and not line.startswith("#"):
            turns.append((fields[0], float(fields[1]), float(fields[2])))
    notes = "; ".join(line[2:] for line in result.stdout.splitlines() if line.startswith("# "))
    return turns, seconds, notes


def evaluate(name: str, wavs: List[Path], diarize, log=print) -> dict:
    """Scores ``diarize(wav) -> (turns, seconds, note)`` on every recording and prints the figures."""
    import wave

    total = Score()
    right = 0
    audio_seconds = wall_seconds = 0.0
    rows = []
    for wav in wavs:
        with wave.open(str(wav)) as file:
            duration = file.getnframes() / file.getframerate()
        reference = reference_of(wav.with_suffix(".rttm"))
        hypothesis, seconds, note = diarize(wav)
        result = score(reference, hypothesis, duration)
        total = total + result
        right += result.reference_speakers == result.hypothesis_speakers
        audio_seconds += duration
        wall_seconds += seconds
        rows.append({"file": wav.name, "seconds": duration, "der": result.der, "missed": result.missed,
                     "false_alarm": result.false_alarm, "confusion": result.confusion,
                     "reference_speakers": result.reference_speakers,
                     "hypothesis_speakers": result.hypothesis_speakers, "wall_seconds": seconds, "note": note})
        log(f"[{name}] {wav.name}: {duration:.1f} s, DER {percent(result.der)} (missed {result.missed:.2f} s, "
            f"false alarm {result.false_alarm:.2f} s, confusion {result.confusion:.2f} s), speakers "
            f"{result.hypothesis_speakers}/{result.reference_speakers}, {seconds:.1f} s" + (f", {note}" if note else ""))
    speech = total.reference_speech
    count_error = sum(abs(r["hypothesis_speakers"] - r["reference_speakers"]) for r in rows) / max(1, len(rows))
    summary = {"system": name, "recordings": len(rows), "der": total.der,
               "missed": total.missed / speech if speech else 0.0,
               "false_alarm": total.false_alarm / speech if speech else 0.0,
               "confusion": total.confusion / speech if speech else 0.0, "speaker_count_right": right,
               "mean_speaker_count_error": count_error,
               "real_time_factor": audio_seconds / wall_seconds if wall_seconds else 0.0}
    log(f"[{name}] {len(rows)} recordings, {audio_seconds / 60:.1f} min: DER {percent(summary['der'])} = missed "
        f"{percent(summary['missed'])} + false alarm {percent(summary['false_alarm'])} + confusion "
        f"{percent(summary['confusion'])}; speaker count right on {right}/{len(rows)} (mean |error| "
        f"{count_error:.2f}); {summary['real_time_factor']:.1f}x real time per process (model loading included; "
        f"indicative on a shared machine)")
    return {"summary": summary, "recordings": rows}


def run(args) -> None:
    from tervane_models.data.commands import DEFAULT_CACHE

    wavs = ensure_set(Path(args.set), args.count, Path(args.corpus or DEFAULT_CACHE), args.seed, args.speaker_count)
    models = Path(args.diarizer_models)
    log = lambda line: print(line, flush=True)
    results = []
    if args.tool and not args.asr_models:
        raise ModelToolError("--tool needs --asr-models (any recognition set; the fixture set will do)")
    if args.tool:
        def tool(wav):
            turns, seconds, stderr = tool_diarization(Path(args.tool), Path(args.asr_models), models, wav)
            return turns, seconds, ("diarization failed" if "speaker diarization failed" in stderr else "")
        results.append(evaluate("offline, vexora_transcribe (recognition included)", wavs, tool, log))
    if args.driver:
        driver = Path(args.driver)
        if not args.online_settings:
            results.append(evaluate("online", wavs, lambda wav: driver_diarization(driver, "online", models, wav),
                                    log))
        for setting in args.online_settings:
            threshold, _, shortest = setting.partition(",")
            extra = [threshold] + ([shortest] if shortest else [])
            results.append(evaluate(f"online, clustering threshold {threshold}" +
                                    (f", shortest segment {shortest} s" if shortest else ""), wavs,
                                    lambda wav, extra=extra: driver_diarization(driver, "online", models, wav, *extra),
                                    log))
        for frames in args.min_active_frames:
            results.append(evaluate(f"offline, embeddings with >= {frames} frames at 0.5", wavs,
                                    lambda wav, frames=frames: driver_diarization(driver, "offline", models, wav,
                                                                                  str(frames)), log))
        for threshold in args.thresholds:
            results.append(evaluate(f"offline, clustering threshold {threshold:g}", wavs,
                                    lambda wav, threshold=threshold: driver_diarization(
                                        driver, "offline", models, wav, "0", repr(threshold)), log))
    if not results:
        raise ModelToolError("give --tool and/or --driver")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")


def register(subparsers) -> None:
    parser = subparsers.add_parser("diarization", help="DER of the diarizers on held-out conversations")
    parser.add_argument("--tool", help="a built vexora_transcribe: the offline diarizer as the tool runs it")
    parser.add_argument("--asr-models", help="recognition bundles the tool loads (any set)")
    parser.add_argument("--driver", help="a built tervane_diarize_recording: the online diarizer, and the offline "
                                         "one stage by stage for each --min-active-frames")
    parser.add_argument("--min-active-frames", type=int, nargs="*", default=[],
                        help="offline runs through the driver keeping embeddings with at least this many frames "
                             "of weight >= 0.5 (0: every embedding, as specified)")
    parser.add_argument("--thresholds", type=float, nargs="*", default=[],
                        help="offline runs through the driver with each clustering threshold instead of the "
                             "models' own (choose it on a development set, never on the held-out one)")
    parser.add_argument("--online-settings", nargs="*", default=[], metavar="THRESHOLD[,SHORTEST]",
                        help="online runs with this clustering threshold (and shortest segment in seconds) "
                             "instead of the defaults; on a development set, never on the held-out one")
    parser.add_argument("--diarizer-models", required=True)
    parser.add_argument("--set", default=str(DEFAULT_SET), help="held-out conversations (made when missing)")
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--corpus", default="", help="folder holding corpus.txt")
    parser.add_argument("--seed", type=int, default=2020)
    parser.add_argument("--speaker-count", type=int, choices=(1, 2, 3, 4), default=0,
                        help="every new conversation has this many speakers (default: 1-4)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.set_defaults(func=run)
