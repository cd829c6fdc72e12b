#!/usr/bin/env python3
"""The whole job, timed: vexora_transcribe on 60 s, 10 min and 1 h of espeak-ng speech with
one model set, and where the time went.

    Benchmarks/whole_job.py --set full          # random-weight replicas of the public models at full size
    Benchmarks/whole_job.py --set shipped       # Resources/models/asr and Resources/models/diarizer
    Benchmarks/whole_job.py --set ASR_DIR:DIARIZER_DIR
        [--lengths 60 600 3600] [--tool build/bin/vexora_transcribe] [--work DIR] [--keep]

For each length it prints the machine's load just before the run, the wall time and real-time
factor of the whole tool and of its recognition and diarization stages, the peak resident
memory, and per model bundle: calls, seconds, milliseconds per call, GFLOP per call and GFLOP/s
against the single-precision matrix-multiply ceiling measured at the start of the run (torch,
the same BLAS, every core). Stage and model times come from the tool's TERVANE_PROFILE file;
GFLOP per call are counted by torch's profiler on the bundle's program with the input shapes
the tool used (matrix products and convolutions; recurrent layers are not counted, so their
GFLOP/s reads low). Needs a quiet machine: anything else running moves every figure.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]
MODELS = [str(REPOSITORY / "Scripts" / "tervane-models")]
TEXT = ("The committee met on Tuesday to discuss the budget for the coming year. Several members raised "
        "concerns about the cost of the new building. After a long debate they agreed to postpone the "
        "decision until the spring. Meanwhile the weather turned cold and the river froze for a week.")


def log(line: str = "") -> None:
    print(line, flush=True)


def run(command, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed:\n{result.stderr}")
    return result


def matmul_ceiling() -> float:
    """GFLOP/s of the best of ten 2048 x 2048 single-precision products on every core."""
    import torch

    torch.set_num_threads(os.cpu_count() or 1)
    a, b = torch.randn(2048, 2048), torch.randn(2048, 2048)
    torch.mm(a, b)
    best = min(_timed(lambda: torch.mm(a, b)) for _ in range(10))
    return 2 * 2048 ** 3 / best / 1e9


def _timed(action) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def speech(work: Path, seconds: int) -> Path:
    """``seconds`` of speech: one minute of two alternating voices, repeated."""
    minute = work / "minute.wav"
    if not minute.exists():
        parts = []
        for index in range(8):
            part = work / f"part-{index}.wav"
            run(["espeak-ng", "-v", "en-us" if index % 2 == 0 else "en-gb", "-s", "150", "-w", part, TEXT])
            parts.append(part)
        inputs = [arg for part in parts for arg in ("-i", part)]
        run(["ffmpeg", "-loglevel", "error", "-y", *inputs, "-filter_complex",
             f"concat=n={len(parts)}:v=0:a=1,atrim=0:60", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", minute])
    target = work / f"speech-{seconds}.wav"
    if not target.exists():
        run(["ffmpeg", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", minute, "-t", str(seconds),
             "-c:a", "pcm_s16le", target])
    return target


def model_sets(choice: str, work: Path):
    if choice == "shipped":
        return REPOSITORY / "Resources/models/asr", REPOSITORY / "Resources/models/diarizer"
    if choice == "full":
        asr, diarizer = work / "asr", work / "diarizer"
        if not asr.exists():
            log("making and converting the full-size Parakeet TDT v3 replica ...")
            run([*MODELS, "replica", "parakeet", "--version", "v3", "--size", "full", work / "parakeet.nemo"])
            run([*MODELS, "convert", "parakeet", work / "parakeet.nemo", asr])
            (work / "parakeet.nemo").unlink()
        if not diarizer.exists():
            log("making and converting the full-size community-1 replica ...")
            run([*MODELS, "replica", "community-1", "--size", "full", work / "community-1"])
            run([*MODELS, "convert", "community-1", work / "community-1", diarizer])
            shutil.rmtree(work / "community-1")
        return asr, diarizer
    asr, _, diarizer = choice.partition(":")
    if not diarizer:
        sys.exit("--set takes full, shipped or ASR_DIR:DIARIZER_DIR")
    return Path(asr), Path(diarizer)


def read_profile(path: Path):
    rows = []
    lines = path.read_text().splitlines()
    for line in lines[1:]:
        category, name, message, calls, seconds, _ = line.split("\t")
        rows.append((category, name, message, int(calls), float(seconds)))
    return rows


def gflop_per_call(bundle: Path, shapes: list) -> float:
    """Floating-point operations of one call of ``bundle``'s program on inputs of ``shapes``."""
    import torch

    manifest = json.loads((bundle / "coremldata.bin").read_text())
    declared = {feature["name"]: feature for feature in manifest["inputs"]}
    program = torch.jit.load(str(bundle / "model.pt"))
    names = [argument.name for argument in program.forward.schema.arguments[1:]]
    inputs = []
    for name, shape in zip(names, shapes):
        dtype = declared[name]["dataType"]
        if dtype.startswith("int"):
            # lengths: the whole of the first input's last axis; token ids: 0
            value = shapes[0][-1] if "length" in name else 0
            inputs.append(torch.full(shape, value, dtype=torch.int32))
        else:
            inputs.append(torch.randn(shape) * 0.1)
    with torch.autograd.profiler.profile(with_flops=True, record_shapes=True) as profile:
        with torch.no_grad():
            program(*inputs)
    return sum(event.flops or 0 for event in profile.function_events) / 1e9


def parse_shapes(text: str) -> list:
    return [[int(v) for v in part.strip("[]").split(",") if v.strip()] for part in text.split("] [")]


def benchmark(tool: Path, asr: Path, diarizer: Path, audio: Path, seconds: int, ceiling: float, work: Path,
              flop_cache: dict) -> None:
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    profile = work / f"profile-{seconds}.tsv"
    timing = work / f"time-{seconds}.txt"
    environment = dict(os.environ, TERVANE_PROFILE=str(profile))
    started = time.perf_counter()
    run(["/usr/bin/time", "-v", "-o", timing, tool, "--asr-models", asr, "--diarizer-models", diarizer,
         "--file", audio, "--output", work / f"document-{seconds}.json"], env=environment)
    wall = time.perf_counter() - started
    peak = next(int(line.split(":")[1]) for line in timing.read_text().splitlines()
                if "Maximum resident set size" in line) / 1024
    rows = read_profile(profile)
    stages = {name: secs for category, name, _, _, secs in rows if category == "Tool"}
    log(f"\n## {seconds} s of speech (load before: {load})")
    log(f"whole tool      {wall:8.1f} s   {seconds / wall:6.1f}x real time   peak resident {peak:7.0f} MB")
    for stage in ("Recognition", "Diarization"):
        if stage in stages:
            log(f"{stage:15s} {stages[stage]:8.1f} s   {seconds / stages[stage]:6.1f}x real time")
    per_model = collections.defaultdict(lambda: [0, 0.0, 0.0])  # calls, seconds, GFLOP
    for category, name, message, calls, secs in rows:
        if name != "Model Prediction":
            continue
        bundle_name, _, shapes = message.partition(" ")
        key = (bundle_name, shapes)
        if key not in flop_cache:
            bundle = (asr if (asr / bundle_name).exists() else diarizer) / bundle_name
            flop_cache[key] = gflop_per_call(bundle, parse_shapes(shapes))
        entry = per_model[bundle_name]
        entry[0] += calls
        entry[1] += secs
        entry[2] += calls * flop_cache[key]
    log(f"{'model':24s} {'calls':>7s} {'seconds':>9s} {'ms/call':>9s} {'GFLOP/call':>11s} {'GFLOP/s':>8s} {'of ceiling':>10s}")
    for bundle_name, (calls, secs, gflop) in sorted(per_model.items(), key=lambda item: -item[1][1]):
        rate = gflop / secs if secs > 0 else 0.0
        log(f"{bundle_name:24s} {calls:7d} {secs:9.2f} {1000 * secs / calls:9.3f} {gflop / calls:11.3f} "
            f"{rate:8.1f} {100 * rate / ceiling:9.0f} %")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", default="full", help="full, shipped, or ASR_DIR:DIARIZER_DIR")
    parser.add_argument("--lengths", type=int, nargs="+", default=[60, 600, 3600], help="seconds of speech")
    parser.add_argument("--tool", default=str(REPOSITORY / "build" / "bin" / "vexora_transcribe"))
    parser.add_argument("--work", help="folder for the replicas and recordings (kept when given)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary work folder")
    args = parser.parse_args()
    sys.path.insert(0, str(REPOSITORY / "Python"))
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="tervane-whole-job-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        asr, diarizer = model_sets(args.set, work)
        ceiling = matmul_ceiling()
        log(f"# whole job, set {args.set}: {os.cpu_count()} cores, OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}, "
            f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}; "
            f"matrix-multiply ceiling {ceiling:.0f} GFLOP/s (float32, 2048 x 2048)")
        flop_cache: dict = {}
        for seconds in args.lengths:
            benchmark(Path(args.tool), asr, diarizer, speech(work, seconds), seconds, ceiling, work, flop_cache)
    finally:
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
