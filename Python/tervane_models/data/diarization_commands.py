"""``tervane-models data conversations ACTION``: speakers, the utterance bank and conversation
sets of the project's own diarization models.

Actions, in the order a fresh machine runs them (after ``data asr corpus``):
  speakers  the speaker table into data/diarization_speakers.yaml (once; the file is committed)
  bank      trimmed utterances of every training speaker into CACHE/bank (resumable)
  set       a folder of conversations (wav + rttm) from training, held-out or development speakers
"""

from __future__ import annotations

import argparse
from pathlib import Path

from tervane_models.data import conversations
from tervane_models.data.commands import DEFAULT_CACHE as ASR_CACHE
from tervane_models.data.commands import read_corpus
from tervane_models.errors import ModelToolError

DEFAULT_CACHE = Path("/work/cache/diar-data")


def sentences(corpus_cache: Path):
    return conversations.conversation_sentences(read_corpus(corpus_cache))


def speaker_count_weights(count: int):
    """How often a conversation has 1, 2, 3 or 4 speakers: the default mix, or always ``count``."""
    if not count:
        return (0.15, 0.4, 0.3, 0.15)
    return tuple(1.0 if number == count else 0.0 for number in range(1, 5))


def speaker_role(speaker: conversations.Speaker) -> str:
    """"training", "heldout" (the test speakers) or "dev" (held out of training, for choosing settings)."""
    if speaker.dev:
        return "dev"
    return "heldout" if speaker.heldout else "training"


def run_speakers(args) -> None:
    if args.add_custom:
        added = conversations.add_custom_speakers(args.add_custom)
        print(f"{len(added)} training speakers with variants of their own ({added[0].name}..{added[-1].name}) "
              f"-> {conversations.SPEAKER_FILE}")
        return
    if args.add_dev:
        added = conversations.add_dev_speakers(args.add_dev)
        print(f"{len(added)} development speakers ({added[0].name}..{added[-1].name}) -> {conversations.SPEAKER_FILE}")
        return
    if conversations.SPEAKER_FILE.exists() and not args.force:
        raise ModelToolError(f"{conversations.SPEAKER_FILE} exists and fixes the held-out speakers; "
                             "--force replaces it")
    table = conversations.write_speaker_table()
    held = sum(1 for s in table if s.heldout)
    print(f"{len(table)} speakers ({held} held out) -> {conversations.SPEAKER_FILE}")


def run_bank(args) -> None:
    speakers = [s for s in conversations.load_speakers() if not s.heldout]
    if args.limit:
        speakers = speakers[:args.limit]
    bank = conversations.UtteranceBank(Path(args.cache) / "bank")
    bank.generate(speakers, sentences(Path(args.corpus)), args.per_speaker, seed=args.seed)
    print(f"bank: {len(bank.available(speakers))} speakers in {bank.directory}")


def run_set(args) -> None:
    speakers = [s for s in conversations.load_speakers() if speaker_role(s) == args.speakers]
    written = conversations.generate_set(Path(args.output), speakers, sentences(Path(args.corpus)), args.count,
                                         (args.min_seconds, args.max_seconds), args.seed,
                                         counts=speaker_count_weights(args.speaker_count))
    print(f"{len(written)} conversations in {args.output}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("conversations", help="synthetic conversations for diarization",
                                   description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True

    table = actions.add_parser("speakers", help="write the speaker table")
    table.add_argument("--force", action="store_true")
    table.add_argument("--add-custom", type=int, default=0, metavar="N",
                       help="append N training speakers with variants made here, keeping the table")
    table.add_argument("--add-dev", type=int, default=0, metavar="N",
                       help="append N development speakers (never trained on, kept out of the held-out test)")
    table.set_defaults(func=run_speakers)

    bank = actions.add_parser("bank", help="synthesise the training speakers' utterances")
    bank.add_argument("--cache", default=str(DEFAULT_CACHE))
    bank.add_argument("--corpus", default=str(ASR_CACHE), help="folder holding corpus.txt")
    bank.add_argument("--per-speaker", type=int, default=24)
    bank.add_argument("--limit", type=int, default=0, help="first N training speakers only (0: all)")
    bank.add_argument("--seed", type=int, default=20)
    bank.set_defaults(func=run_bank)

    sets = actions.add_parser("set", help="write conversations with reference RTTM")
    sets.add_argument("output")
    sets.add_argument("--speakers", choices=("heldout", "training", "dev"), default="heldout")
    sets.add_argument("--corpus", default=str(ASR_CACHE), help="folder holding corpus.txt")
    sets.add_argument("--count", type=int, default=10)
    sets.add_argument("--min-seconds", type=float, default=40.0)
    sets.add_argument("--max-seconds", type=float, default=90.0)
    sets.add_argument("--seed", type=int, default=2020)
    sets.add_argument("--speaker-count", type=int, choices=(1, 2, 3, 4), default=0,
                      help="every conversation has this many speakers (default: 1-4)")
    sets.set_defaults(func=run_set)
