#!/usr/bin/env python3
"""The whole job, timed: vexora_transcribe on 60 s, 10 min and 1 h of espeak-ng speech with
one model set, and where the time went.

    Benchmarks/whole_job.py --set full          # random-weight replicas of the public models at full size
                                                # (the recognition one decoding about 4 tokens a second)
        [--precision float32 bfloat16 int8 bfloat16+int8]   # one conversion of the same replicas each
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
GFLOP/s reads low). The ceilings are measured for float32 and for bfloat16 products.

With reduced precisions, the guard compares each conversion against float32 on the same
replica before timing it: the encoder's output on the first 15 s of the recording (relative
error) and the embeddings of three 10 s windows of it under three weightings (cosine
similarity; at least 0.999 on average passes).

Needs a quiet machine: anything else running moves every figure.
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
# Tokens per second the recognition replica decodes: about what a trained model emits on speech.
# Random weights alone emit a token at nearly every step, over 140 a second, which would time the
# prediction network and joint thirty times as often as speech does.
SPEECH_RATE = 4
sys.path.insert(0, str(REPOSITORY / "Python"))
from tervane_models.blas_kernels import choose_kernels  # noqa: E402

choose_kernels()  # the ceiling below runs on the BLAS kernels the tool runs (unless the environment chose)
TEXT = ("The committee met on Tuesday to discuss the budget for the coming year. Several members raised "
        "concerns about the cost of the new building. After a long debate they agreed to postpone the "
        "decision until the spring. Meanwhile the weather turned cold and the river froze for a week.")


def log(line: str = "") -> None:
    print(line, flush=True)


def run(command, text: bool = True, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run([str(part) for part in command], capture_output=True, text=text, **kwargs)
    if result.returncode != 0:
        errors = result.stderr if text else result.stderr.decode(errors="replace")
        sys.exit(f"{' '.join(map(str, command))} failed:\n{errors}")
    return result


def matmul_ceiling(dtype_name: str = "float32") -> float:
    """GFLOP/s of the best of ten 2048 x 2048 products in `dtype_name` on every core."""
    import torch

    torch.set_num_threads(os.cpu_count() or 1)
    dtype = getattr(torch, dtype_name)
    a, b = torch.randn(2048, 2048).to(dtype), torch.randn(2048, 2048).to(dtype)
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


def model_sets(choice: str, work: Path, precisions) -> dict:
    """precision -> (recognition folder, diarization folder); one entry unless the set is full."""
    if choice == "shipped":
        return {"as shipped": (REPOSITORY / "Resources/models/asr", REPOSITORY / "Resources/models/diarizer")}
    if choice == "full":
        sets = {precision: (work / f"asr-{precision}", work / f"diarizer-{precision}") for precision in precisions}
        if any(not asr.exists() for asr, _ in sets.values()):
            log("making the full-size Parakeet TDT v3 replica ...")
            run([*MODELS, "replica", "parakeet", "--version", "v3", "--size", "full", "--speech-rate", SPEECH_RATE,
                 work / "parakeet.nemo"])
            for precision, (asr, _) in sets.items():
                if not asr.exists():
                    log(f"converting it ({precision}) ...")
                    run([*MODELS, "convert", "parakeet", work / "parakeet.nemo", asr, "--precision", precision])
            (work / "parakeet.nemo").unlink()
        if any(not diarizer.exists() for _, diarizer in sets.values()):
            log("making the full-size community-1 replica ...")
            run([*MODELS, "replica", "community-1", "--size", "full", work / "community-1"])
            for precision, (_, diarizer) in sets.items():
                if not diarizer.exists():
                    log(f"converting it ({precision}) ...")
                    run([*MODELS, "convert", "community-1", work / "community-1", diarizer, "--precision", precision])
            shutil.rmtree(work / "community-1")
        return sets
    asr, _, diarizer = choice.partition(":")
    if not diarizer:
        sys.exit("--set takes full, shipped or ASR_DIR:DIARIZER_DIR")
    return {"given": (Path(asr), Path(diarizer))}


def guard(reference: tuple, reduced: tuple, audio: Path) -> str:
    """The reduced set against float32 on the same input: encoder relative error and embedding
    cosine similarity (see the module's description)."""
    import numpy as np
    import torch

    def program(folder: Path, bundle: str):
        return torch.jit.load(str(folder / bundle / "model.pt"))

    raw = np.frombuffer(run(["ffmpeg", "-loglevel", "error", "-i", audio, "-t", "30", "-f", "f32le", "-ac", "1",
                             "-ar", "16000", "-"], text=False).stdout, dtype=np.float32)
    window = torch.zeros(1, 240000)
    window[0, :min(240000, raw.size)] = torch.from_numpy(raw[:240000].copy())
    with torch.no_grad():
        mel = program(reference[0], "Preprocessor.mlmodelc")(window, torch.tensor([240000], dtype=torch.int32))
        encoded = [program(folder, "Encoder.mlmodelc")(mel["mel"], mel["mel_length"])["encoder"]
                   for folder in (reference[0], reduced[0])]
        relative = float((encoded[1] - encoded[0]).norm() / encoded[0].norm())
        weights = torch.stack([(torch.arange(589) % period < 40).float() for period in (50, 97, 589)])
        cosines = []
        for start in (0, 80000, 160000):
            chunk = torch.zeros(1, 1, 160000)
            piece = torch.from_numpy(raw[start:start + 160000].copy())
            chunk[0, 0, :piece.numel()] = piece
            embeddings = []
            for folder in (reference[1], reduced[1]):
                features = program(folder, "FBank.mlmodelc")(audio=chunk)["fbank_features"]
                pooling = program(folder, "Embedding.mlmodelc")
                embeddings.append(torch.cat([pooling(fbank_features=features, weights=weights[row:row + 1])["embedding"]
                                             for row in range(3)]))
            cosines.append(torch.nn.functional.cosine_similarity(embeddings[0], embeddings[1], dim=1))
        cosine = torch.cat(cosines)
    verdict = "passes" if float(cosine.mean()) >= 0.999 else "FAILS"
    return (f"guard against float32: encoder relative error {relative:.4f}; embedding cosine mean "
            f"{float(cosine.mean()):.5f} (min {float(cosine.min()):.5f}): {verdict}")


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
              flop_cache: dict, label: str) -> None:
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    profile = work / f"profile-{label}-{seconds}.tsv"
    timing = work / f"time-{label}-{seconds}.txt"
    environment = dict(os.environ, TERVANE_PROFILE=str(profile))
    started = time.perf_counter()
    run(["/usr/bin/time", "-v", "-o", timing, tool, "--asr-models", asr, "--diarizer-models", diarizer,
         "--file", audio, "--output", work / f"document-{label}-{seconds}.json"], env=environment)
    wall = time.perf_counter() - started
    peak = next(int(line.split(":")[1]) for line in timing.read_text().splitlines()
                if "Maximum resident set size" in line) / 1024
    rows = read_profile(profile)
    stages = {name: secs for category, name, _, _, secs in rows if category == "Tool"}
    log(f"\n## {label}: {seconds} s of speech (load before: {load})")
    log(f"whole tool      {wall:8.1f} s   {seconds / wall:6.1f}x real time   peak resident {peak:7.0f} MB")
    for stage in ("Recognition", "Diarization"):
        if stage in stages:
            log(f"{stage:15s} {stages[stage]:8.1f} s   {seconds / stages[stage]:6.1f}x real time")
    per_model = collections.defaultdict(lambda: [0, 0.0, 0.0])  # calls, seconds, GFLOP
    for category, name, message, calls, secs in rows:
        if name != "Model Prediction":
            continue
        bundle_name, _, shapes = message.partition(" ")
        key = (label, bundle_name, shapes)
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
    parser.add_argument("--precision", nargs="+", default=["float32"],
                        choices=["float32", "float16-weights", "bfloat16", "int8", "bfloat16+int8"],
                        help="conversions of the full-size replicas to time (default: float32)")
    parser.add_argument("--tool", default=str(REPOSITORY / "build" / "bin" / "vexora_transcribe"))
    parser.add_argument("--work", help="folder for the replicas and recordings (kept when given)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary work folder")
    args = parser.parse_args()
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="tervane-whole-job-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        sets = model_sets(args.set, work, args.precision)
        ceiling = matmul_ceiling()
        log(f"# whole job, set {args.set}: {os.cpu_count()} cores, OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}, "
            f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}, "
            f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', 'unset')}; "
            f"matrix-multiply ceiling {ceiling:.0f} GFLOP/s in float32, {matmul_ceiling('bfloat16'):.0f} GFLOP/s "
            "in bfloat16 (2048 x 2048); GFLOP/s below are against the float32 ceiling")
        flop_cache: dict = {}
        for label, (asr, diarizer) in sets.items():
            if label not in ("float32", "as shipped", "given") and "float32" in sets:
                log(f"\n{label}: " + guard(sets["float32"], (asr, diarizer), speech(work, args.lengths[0])))
            for seconds in args.lengths:
                benchmark(Path(args.tool), asr, diarizer, speech(work, seconds), seconds, ceiling, work, flop_cache,
                          label)
    finally:
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
