"""``tervane-models data asr ACTION``: the corpus, the tokenizer, training speech and the
held-out evaluation set of the project's own recognition model.

Actions, in the order a fresh machine runs them:
  corpus     normalised sentences into CACHE/corpus.txt (held-out sentences left out)
  tokenizer  SentencePiece model on that text into CACHE/tokenizer.model
  speech     espeak-ng shards into CACHE/speech (resumable; run again to add shards)
  heldout    the held-out recordings into CACHE/heldout/<condition>/NNNN.wav + list.tsv
"""

from __future__ import annotations

import argparse
import random
import wave
from pathlib import Path
from typing import Dict, List

import numpy as np
import yaml

from tervane_models.data import speech, text
from tervane_models.errors import ModelToolError

DEFAULT_CACHE = Path("/work/cache/asr-data")
HELDOUT_FILE = Path(__file__).with_name("heldout.yaml")

# Sparse-vocabulary punctuation the decoder treats as sentence ends; they must be pieces of
# their own so they never fuse with a word.
PUNCTUATION = (".", "?", "!", ",")


def load_heldout(path: Path = HELDOUT_FILE) -> Dict:
    if not path.exists():
        raise ModelToolError(f"no held-out list at {path}; run 'data asr corpus' first")
    return yaml.safe_load(path.read_text(encoding="utf-8"))


def _write_heldout(corpus: List[str], path: Path, count: int, seed: int) -> Dict:
    """Chooses held-out sentences and variants once; the file is committed and then fixed."""
    rng = random.Random(seed)
    candidates = [s for s in corpus if text.is_heldout_candidate(s)]
    sentences = rng.sample(candidates, count)
    variants = ["m4", "f3", "Annie", "benjamin", "klatt3"]
    training_variants = [v for v in speech.all_variants() if v not in variants]

    def items(variant_pool):
        chosen = []
        for sentence in sentences:
            settings = speech.VoiceSettings.sample(rng, variant_pool)
            chosen.append({"text": sentence, "voice": settings.voice, "variant": settings.variant,
                           "speed": settings.speed, "pitch": settings.pitch, "word_gap": settings.word_gap})
        return chosen

    document = {
        "about": "Fixed held-out material of the small recognition model: these sentences (and every "
                 "corpus sentence whose content hash marks it held out) and these espeak-ng variants "
                 "are never used for training, tuning or choosing checkpoints other than this test.",
        "heldout_variants": variants,
        "conditions": {"training-voices": items(training_variants), "heldout-variants": items(variants)},
    }
    path.write_text(yaml.safe_dump(document, sort_keys=False, allow_unicode=True, width=120), encoding="utf-8")
    return document


def run_corpus(args) -> None:
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    corpus = text.build_corpus(generated=args.generated, seed=args.seed)
    if not HELDOUT_FILE.exists():
        _write_heldout(corpus, HELDOUT_FILE, args.heldout_count, args.seed)
    heldout = load_heldout()
    excluded = {item["text"] for condition in heldout["conditions"].values() for item in condition}
    training = [s for s in corpus if not text.is_heldout_candidate(s) and s not in excluded]
    (cache / "corpus.txt").write_text("\n".join(training) + "\n", encoding="utf-8")
    print(f"{len(training)} training sentences, {len(text.distinct_words(training))} distinct words "
          f"-> {cache / 'corpus.txt'}")


def read_corpus(cache: Path) -> List[str]:
    path = Path(cache) / "corpus.txt"
    if not path.exists():
        raise ModelToolError(f"no corpus at {path}; run 'data asr corpus' first")
    return [line for line in path.read_text(encoding="utf-8").splitlines() if line]


def run_tokenizer(args) -> None:
    import sentencepiece

    cache = Path(args.cache)
    prefix = cache / "tokenizer"
    sentencepiece.SentencePieceTrainer.train(
        input=str(cache / "corpus.txt"), model_prefix=str(prefix), vocab_size=args.vocab_size,
        model_type="unigram", character_coverage=1.0, user_defined_symbols=list(PUNCTUATION),
        unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1, input_sentence_size=200000, shuffle_input_sentence=True,
        num_threads=1, minloglevel=2)
    print(f"tokenizer with {args.vocab_size} pieces -> {prefix}.model")


def run_speech(args) -> None:
    cache = Path(args.cache)
    corpus = read_corpus(cache)
    heldout = load_heldout()
    variants = [v for v in speech.all_variants() if v not in heldout["heldout_variants"]]
    speech.generate_shards(corpus, cache / "speech", variants, args.shard_size, args.shards, args.seed,
                           codec_share=args.codec_share, first_shard=args.first_shard)


def write_wav(path: Path, samples: np.ndarray, rate: int = speech.SAMPLE_RATE) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(rate)
        file.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def generate_heldout(output: Path, limit: int = 0) -> Dict[str, List[tuple]]:
    """Writes the held-out recordings and returns {condition: [(wav path, reference text)]}."""
    heldout = load_heldout()
    written: Dict[str, List[tuple]] = {}
    for condition, items in heldout["conditions"].items():
        entries = []
        for number, item in enumerate(items[:limit] if limit else items):
            settings = speech.VoiceSettings(item["voice"], item["variant"], item["speed"], item["pitch"],
                                            item["word_gap"])
            path = Path(output) / condition / f"{number:04d}.wav"
            if not path.exists():
                write_wav(path, speech.synthesise(item["text"], settings))
            entries.append((path, item["text"]))
        (Path(output) / condition / "list.tsv").write_text(
            "".join(f"{path.name}\t{reference}\n" for path, reference in entries), encoding="utf-8")
        written[condition] = entries
    return written


def run_heldout(args) -> None:
    written = generate_heldout(Path(args.output), args.limit)
    for condition, entries in written.items():
        print(f"{condition}: {len(entries)} recordings in {Path(args.output) / condition}")


def register(subparsers) -> None:
    parser = subparsers.add_parser("asr", help="data for the small recognition model",
                                   description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True

    corpus = actions.add_parser("corpus", help="build the sentence corpus")
    corpus.add_argument("--cache", default=str(DEFAULT_CACHE))
    corpus.add_argument("--generated", type=int, default=60000, help="generated sentences to add")
    corpus.add_argument("--heldout-count", type=int, default=200)
    corpus.add_argument("--seed", type=int, default=19)
    corpus.set_defaults(func=run_corpus)

    tokenizer = actions.add_parser("tokenizer", help="train the SentencePiece model")
    tokenizer.add_argument("--cache", default=str(DEFAULT_CACHE))
    tokenizer.add_argument("--vocab-size", type=int, default=256)
    tokenizer.set_defaults(func=run_tokenizer)

    generate = actions.add_parser("speech", help="synthesise training shards")
    generate.add_argument("--cache", default=str(DEFAULT_CACHE))
    generate.add_argument("--shards", type=int, default=10)
    generate.add_argument("--first-shard", type=int, default=0)
    generate.add_argument("--shard-size", type=int, default=500)
    generate.add_argument("--codec-share", type=float, default=0.12)
    generate.add_argument("--seed", type=int, default=19)
    generate.set_defaults(func=run_speech)

    evaluation = actions.add_parser("heldout", help="write the held-out recordings")
    evaluation.add_argument("--output", default=str(DEFAULT_CACHE / "heldout"))
    evaluation.add_argument("--limit", type=int, default=0, help="first N items per condition (0: all)")
    evaluation.set_defaults(func=run_heldout)
