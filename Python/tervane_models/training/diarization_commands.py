"""``tervane-models train diarization``: trains (or resumes) the small segmentation and
embedding models."""

from __future__ import annotations

import dataclasses
import sys

from tervane_models.training.diarization import TrainSettings, train


def run(args) -> None:
    values = {item.name: getattr(args, item.name) for item in dataclasses.fields(TrainSettings)}
    train(TrainSettings(**values), log=lambda line: print(line, flush=True, file=sys.stdout))


def register(subparsers) -> None:
    parser = subparsers.add_parser("diarization", help="train the small diarization models (resumes from the checkpoint)")
    defaults = TrainSettings()
    for item in dataclasses.fields(TrainSettings):
        parser.add_argument("--" + item.name.replace("_", "-"), type=type(getattr(defaults, item.name)),
                            default=getattr(defaults, item.name))
    parser.set_defaults(func=run)
