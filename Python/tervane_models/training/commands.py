"""``tervane-models train asr``: trains (or resumes) the small recognition model.
``tervane-models train asr-heldout``: its WER on the held-out sentences and voices."""

from __future__ import annotations

import dataclasses
import json
import sys

from pathlib import Path

from tervane_models.errors import ModelToolError
from tervane_models.training.asr import TrainSettings, train


def run(args) -> None:
    values = {}
    for item in dataclasses.fields(TrainSettings):
        if item.name == "model":
            continue
        values[item.name] = getattr(args, item.name)
    values["model"] = json.loads(args.model) if args.model else {}
    train(TrainSettings(**values), log=lambda line: print(line, flush=True, file=sys.stdout))


def register(subparsers) -> None:
    parser = subparsers.add_parser("asr", help="train the small recognition model (resumes from the checkpoint)")
    defaults = TrainSettings()
    for item in dataclasses.fields(TrainSettings):
        if item.name == "model":
            continue
        default = getattr(defaults, item.name)
        flag = "--" + item.name.replace("_", "-")
        if isinstance(default, bool):
            parser.add_argument(flag, type=lambda text: text.lower() in ("1", "true", "yes", "on"), default=default,
                                metavar="BOOL")
        else:
            parser.add_argument(flag, type=type(default), default=default)
    parser.add_argument("--model", default="", help="JSON object of model settings for a fresh run")
    parser.set_defaults(func=run)

    heldout = subparsers.add_parser("asr-heldout", help="held-out WER of a checkpoint, bundles or the tool")
    source = heldout.add_mutually_exclusive_group(required=True)
    source.add_argument("--checkpoint", help="a training checkpoint, decoded in Python")
    source.add_argument("--bundles", help="exported bundles, decoded in Python as the library does")
    source.add_argument("--tool", help="a built vexora_transcribe, run once per recording")
    source.add_argument("--stream", help="a built tervane, streaming each recording in 20 ms buffers")
    heldout.add_argument("--preset", choices=["default", "streaming"], default="default",
                         help="the streaming recogniser's window settings (with --stream)")
    heldout.add_argument("--asr-models", default="Resources/models/asr", help="bundles the tool loads")
    heldout.add_argument("--diarizer-models", help="diarization bundles the tool loads (required with --tool)")
    heldout.add_argument("--heldout", default="/work/cache/asr-data/heldout", help="where the recordings go")
    heldout.add_argument("--limit", type=int, default=0, help="first N recordings per condition (0: all)")
    heldout.add_argument("--json", help="also write the figures to this file")
    heldout.set_defaults(func=run_heldout)


def run_heldout(args) -> None:
    from tervane_models.training import evaluation

    if args.stream:
        transcribe = evaluation.stream_transcriber(Path(args.stream), Path(args.asr_models), args.preset)
    elif args.tool:
        if not args.diarizer_models:
            raise ModelToolError("--tool needs --diarizer-models")
        transcribe = evaluation.tool_transcriber(Path(args.tool), Path(args.asr_models), Path(args.diarizer_models))
    elif args.bundles:
        transcribe = evaluation.bundle_transcriber(Path(args.bundles))
    else:
        transcribe = evaluation.checkpoint_transcriber(Path(args.checkpoint))
    results = evaluation.evaluate_heldout(transcribe, Path(args.heldout), args.limit,
                                          log=lambda line: print(line, flush=True))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
