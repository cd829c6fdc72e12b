"""Training of the small recognition model on the espeak-ng shards.

Built to run for hours in the background on a shared two-core machine: it checkpoints every
few minutes (weights in the repository's ``Training/asr/latest.pt``, optimizer state beside
the data cache), resumes from the latest checkpoint, rereads the shard folder every epoch so
speech generated meanwhile joins in, and logs loss and held-out WER against training minutes.
"""

from __future__ import annotations

import json
import math
import os
import random
import re
import resource
import signal
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

from tervane_models.architectures.small_asr import SmallAsr, SmallAsrConfig, encode_stages, greedy_decode
from tervane_models.data import augment as augmentation
from tervane_models.data import speech
from tervane_models.errors import ModelToolError
from tervane_models.threads import use_threads

CHECKPOINT_FORMAT = "tervane-small-asr"
REPOSITORY = Path(__file__).resolve().parents[3]


@dataclass
class TrainSettings:
    data: str = "/work/cache/asr-data"
    checkpoint: str = str(REPOSITORY / "Training" / "asr" / "latest.pt")
    optimizer_state: str = "/work/cache/asr-train/optimizer.pt"
    threads: int = 2
    batch_seconds: float = 30.0
    max_batch: int = 16
    max_utterance_seconds: float = 8.0
    peak_lr: float = 1e-3
    warmup_steps: int = 40
    hold_steps: int = 2000          # steps at the peak before the inverse square root decay
    weight_decay: float = 1e-3
    ctc_weight: float = 0.3
    ctc_warmup_steps: int = 0       # steps training the encoder alone (CTC), a third of the cost each
    clip: float = 5.0
    checkpoint_minutes: float = 5.0
    eval_minutes: float = 15.0
    eval_items: int = 20
    max_hours: float = 0.0          # 0: until stopped
    augment: bool = True
    augment_share: float = 0.5      # fraction of utterances that get recording effects
    spec_augment: bool = True
    # Forward and backward products in bfloat16 (autocast; float32 weights, optimizer and loss
    # reductions): 2.5-2.9x faster steps on a CPU with AMX or AVX-512 BF16.
    bfloat16: bool = False
    seed: int = 19
    # A SentencePiece model other than the resumed run's: the layers sized by the vocabulary
    # start afresh and the encoder keeps what it learnt. Empty: the run's own (a fresh run
    # reads DATA/tokenizer.model).
    tokenizer: str = ""
    model: Dict = field(default_factory=dict)


# ---------------------------------------------------------------------------------------------
# Text


def words_for_scoring(text: str) -> List[str]:
    """Words compared by WER: lower case, punctuation other than apostrophes removed."""
    return re.findall(r"[a-z0-9']+", text.lower())


def edit_distance(reference: Sequence[str], hypothesis: Sequence[str]) -> int:
    previous = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, hyp in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref != hyp))
        previous = current
    return previous[-1]


def word_error_rate(references: Sequence[str], hypotheses: Sequence[str]) -> Tuple[float, int, int]:
    """(WER, word errors, reference words) over a set of utterances."""
    errors = words = 0
    for reference, hypothesis in zip(references, hypotheses):
        ref, hyp = words_for_scoring(reference), words_for_scoring(hypothesis)
        errors += edit_distance(ref, hyp)
        words += len(ref)
    return (errors / words if words else 0.0), errors, words


def load_tokenizer(proto: bytes):
    import sentencepiece

    processor = sentencepiece.SentencePieceProcessor()
    processor.LoadFromSerializedProto(proto)
    return processor


# ---------------------------------------------------------------------------------------------
# Data


class ShardCorpus:
    """Every utterance of the complete shards, tokenised once, audio kept as int16."""

    def __init__(self, directory: Path, tokenizer, max_samples: int, ctc_frame_samples: int = 1280):
        self.directory, self.tokenizer, self.max_samples = Path(directory), tokenizer, max_samples
        self.ctc_frame_samples = ctc_frame_samples
        self.audio: List[np.ndarray] = []
        self.tokens: List[List[int]] = []
        self.loaded: set = set()

    def refresh(self) -> int:
        added = 0
        for path in speech.complete_shards(self.directory / "speech"):
            if path.name in self.loaded:
                continue
            audio, offsets, items = speech.read_shard(path)
            for index, item in enumerate(items):
                clip = audio[offsets[index]:offsets[index + 1]]
                ids = self.tokenizer.encode(item["text"])
                # The CTC loss needs more frames than tokens, with room to spare.
                if len(clip) > self.max_samples or len(ids) == 0 or len(ids) * self.ctc_frame_samples * 1.2 > len(clip):
                    continue
                self.audio.append(clip)
                self.tokens.append(ids)
                added += 1
            self.loaded.add(path.name)
        return added

    def __len__(self) -> int:
        return len(self.audio)

    def batches(self, rng: random.Random, batch_seconds: float, max_batch: int) -> List[List[int]]:
        """Index batches of similar length (bounded padded audio), in random order."""
        order = sorted(range(len(self.audio)), key=lambda i: len(self.audio[i]) * rng.uniform(0.9, 1.1))
        batches, current, longest = [], [], 0
        for index in order:
            length = len(self.audio[index])
            if current and (max(longest, length) * (len(current) + 1) > batch_seconds * speech.SAMPLE_RATE
                            or len(current) >= max_batch):
                batches.append(current)
                current, longest = [], 0
            current.append(index)
            longest = max(longest, length)
        if current:
            batches.append(current)
        rng.shuffle(batches)
        return batches


def spec_augment(mel: torch.Tensor, frames: torch.Tensor, rng: random.Random) -> torch.Tensor:
    mel = mel.clone()
    for b in range(mel.size(0)):
        for _ in range(2):
            width = rng.randint(0, 12)
            start = rng.randint(0, mel.size(1) - width)
            mel[b, start:start + width, :] = 0.0
        valid = int(frames[b])
        for _ in range(2):
            width = rng.randint(0, max(1, valid // 20))
            start = rng.randint(0, max(0, valid - width))
            mel[b, :, start:start + width] = 0.0
    return mel


# ---------------------------------------------------------------------------------------------
# Checkpoints


def save_atomic(payload, path: Path) -> None:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name("." + path.name + ".tmp")
    torch.save(payload, temporary)
    os.replace(temporary, path)


def load_checkpoint(path: Path) -> dict:
    try:
        checkpoint = torch.load(path, map_location="cpu")
    except (OSError, RuntimeError, EOFError) as error:
        raise ModelToolError(f"cannot read checkpoint {path}: {error}") from error
    if not isinstance(checkpoint, dict) or checkpoint.get("format") != CHECKPOINT_FORMAT:
        raise ModelToolError(f"{path} is not a checkpoint of the small recognition model")
    return checkpoint


def model_from_checkpoint(checkpoint: dict) -> Tuple[SmallAsr, object]:
    model = SmallAsr(SmallAsrConfig.from_dict(checkpoint["config"]))
    model.load_state_dict(checkpoint["model"])
    model.eval()
    return model, load_tokenizer(checkpoint["tokenizer"])


# ---------------------------------------------------------------------------------------------
# Training


def learning_rate(settings: TrainSettings, step: int) -> float:
    step = max(step, 1)
    if step < settings.warmup_steps:
        return settings.peak_lr * step / settings.warmup_steps
    decay_start = settings.warmup_steps + settings.hold_steps
    return settings.peak_lr * min(1.0, math.sqrt(decay_start / step))


def transducer_loss(model: SmallAsr, audio: torch.Tensor, lengths: torch.Tensor, targets: List[List[int]],
                    rng: Optional[random.Random], spec: bool, ctc_weight: float,
                    ctc_only: bool = False) -> Tuple[torch.Tensor, float]:
    """The transducer loss plus ``ctc_weight`` times the encoder's CTC loss, or the CTC loss
    alone (``ctc_only``). The second value is the loss reported in the log."""
    c = model.config
    mel, frames = model.features(audio, lengths)
    if spec and rng is not None:
        mel = spec_augment(mel, frames, rng)
    # The CTC objective alone on the 40 ms head never reads the 80 ms layers: they are skipped.
    skip_top = ctc_only and not c.ctc_top
    encoded, encoded_lengths, middle, middle_lengths = encode_stages(
        model.encoder.parameter_map(), mel, frames, c.fast_layers, 0 if skip_top else c.layers, c.heads, c.dropout,
        model.training)
    width = max(len(t) for t in targets)
    padded = torch.full((len(targets), width), c.blank, dtype=torch.long)
    for row, ids in enumerate(targets):
        padded[row, :len(ids)] = torch.tensor(ids)
    target_lengths = torch.tensor([len(t) for t in targets], dtype=torch.int32)
    def ctc_loss() -> torch.Tensor:
        """The 40 ms head's loss, plus the 80 ms head's when there is one: the first keeps the
        lower layers what they are while the second teaches the upper ones. The 80 ms head also
        learns the 40 ms head's posteriors step by step (both are on the same 40 ms grid): a
        dense target that carries it past the CTC loss's long all-blank start."""
        total = torch.zeros([])
        heads = {}
        for top in ((False, True) if c.ctc_top else (False,)):
            logits, lengths = model.ctc_logits(encoded, encoded_lengths, middle, middle_lengths, top)
            log_probs = F.log_softmax(logits, dim=-1)
            heads[top] = (log_probs, lengths)
            total = total + F.ctc_loss(log_probs.transpose(0, 1), padded, lengths, target_lengths.long(),
                                       blank=c.blank, reduction="mean", zero_infinity=True)
        if c.ctc_top:
            (teacher, teacher_lengths), (student, student_lengths) = heads[False], heads[True]
            steps = min(teacher.size(1), student.size(1))
            valid = (torch.arange(steps)[None, :] < torch.minimum(teacher_lengths, student_lengths)[:, None]).float()
            divergence = F.kl_div(student[:, :steps], teacher[:, :steps].detach(), log_target=True,
                                  reduction="none").sum(-1)
            total = total + (divergence * valid).sum() / valid.sum().clamp(min=1.0)
        return total

    if ctc_only:
        ctc = ctc_loss()
        return ctc, float(ctc)
    start = torch.full((len(targets), 1), c.blank, dtype=torch.long)
    predicted, _ = model.predict(torch.cat([start, padded], dim=1))
    logits = model.joint(encoded, predicted)
    # Per token, as the CTC loss is, so that neither drowns the other in the sum.
    rnnt = (torchaudio.functional.rnnt_loss(logits.float(), padded.int(), encoded_lengths.int(), target_lengths,
                                            blank=c.blank, reduction="none") / target_lengths.float()).mean()
    loss = rnnt
    if ctc_weight > 0:
        loss = rnnt + ctc_weight * ctc_loss()
    return loss, float(rnnt)


def ctc_greedy(model: SmallAsr, audio: torch.Tensor) -> List[int]:
    with torch.no_grad():
        mel, frames = model.features(audio[None], torch.tensor([audio.numel()]))
        encoded, encoded_lengths, middle, middle_lengths = model.encoder.stages(mel, frames)
        logits, lengths = model.ctc_logits(encoded, encoded_lengths, middle, middle_lengths, model.config.ctc_top)
        best = logits[0, :int(lengths[0])].argmax(-1).tolist()
    tokens, previous = [], model.config.blank
    for token in best:
        if token != previous and token != model.config.blank:
            tokens.append(token)
        previous = token
    return tokens


def evaluate(model: SmallAsr, tokenizer, items: Sequence[Tuple[np.ndarray, str]],
             ctc: bool = False) -> Tuple[float, List[str]]:
    was_training = model.training
    model.eval()
    decode = ctc_greedy if ctc else greedy_decode
    hypotheses = [tokenizer.decode(decode(model, torch.from_numpy(audio))) for audio, _ in items]
    model.train(was_training)
    wer, _, _ = word_error_rate([reference for _, reference in items], hypotheses)
    return wer, hypotheses


def _heldout_items(count: int) -> List[Tuple[np.ndarray, str]]:
    from tervane_models.data.commands import load_heldout

    items = []
    for item in load_heldout()["conditions"]["training-voices"][:count]:
        settings = speech.VoiceSettings(item["voice"], item["variant"], item["speed"], item["pitch"], item["word_gap"])
        items.append((speech.synthesise(item["text"], settings), item["text"]))
    return items


# Layers whose size is the vocabulary's (the prediction network's input embedding, the joint's
# output, both CTC heads).
VOCABULARY_LAYERS = ("embedding.", "joint_out.", "ctc.", "ctc_top.")


def carried_rows(old_tokenizer, new_tokenizer) -> List[int]:
    """For every compact id of ``new_tokenizer`` and its blank (last), the old compact id whose
    rows its vocabulary layers start from: the same piece where the old vocabulary has it,
    else the old piece the new one's text begins with. A head started this way already
    points at the right letters, so it skips the long all-blank start of a CTC head."""
    old_ids = {old_tokenizer.id_to_piece(i): i for i in range(old_tokenizer.get_piece_size())}
    rows = []
    for new_id in range(new_tokenizer.get_piece_size()):
        piece = new_tokenizer.id_to_piece(new_id)
        if piece in old_ids:
            rows.append(old_ids[piece])
            continue
        pieces = [p for p in old_tokenizer.encode(piece.replace("\u2581", " "), out_type=str) if p != "\u2581"]
        rows.append(old_ids.get(pieces[0], old_tokenizer.unk_id()) if pieces else old_tokenizer.unk_id())
    rows.append(old_tokenizer.get_piece_size())  # blank
    return rows


def carried_vocabulary_layers(old_weights: Dict[str, torch.Tensor], rows: List[int],
                              new_weights: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
    """The vocabulary layers of ``new_weights`` with their rows taken from ``old_weights``
    through ``rows`` (see ``carried_rows``); a layer the old model lacks keeps its new values."""
    index = torch.tensor(rows)
    carried = {}
    for name, value in new_weights.items():
        if not name.startswith(VOCABULARY_LAYERS) or name not in old_weights:
            continue
        old = old_weights[name]
        blocks = value.size(0) // len(rows)  # the 80 ms head holds two labels' rows per frame
        old_block = old.size(0) // blocks
        carried[name] = torch.cat([old[b * old_block:(b + 1) * old_block][index] for b in range(blocks)])
    return carried


def remapped_optimizer_state(saved: Dict, old_names: Sequence[str], names: Sequence[str],
                             fresh: Tuple[str, ...]) -> Dict:
    """A saved optimizer state, indexed by the old model's parameters (``old_names``, in
    order), for a model with parameters ``names``: moments follow their parameter by name;
    parameters under ``fresh`` prefixes, or new ones, start without any."""
    by_name = {name: saved["state"][index] for index, name in enumerate(old_names)
               if index in saved["state"] and not name.startswith(fresh)}
    return {"state": {index: by_name[name] for index, name in enumerate(names) if name in by_name},
            "param_groups": [{**saved["param_groups"][0], "params": list(range(len(names)))}]}


def train(settings: TrainSettings, log=print) -> None:
    use_threads(settings.threads)
    rng = random.Random(settings.seed)
    torch.manual_seed(settings.seed)
    checkpoint_path = Path(settings.checkpoint)
    resumed = load_checkpoint(checkpoint_path) if checkpoint_path.exists() else None
    fresh: Tuple[str, ...] = ()  # parameter prefixes that start afresh on a resumed run
    old_tokenizer = None
    if resumed is not None:
        tokenizer_proto = resumed["tokenizer"]
        config = SmallAsrConfig.from_dict(resumed["config"])
        # A resumed run keeps its network; only the training-only CTC head may be moved.
        changed = {k: v for k, v in settings.model.items() if getattr(config, k, None) != v}
        if set(changed) - {"ctc_top"}:
            raise ModelToolError(f"a resumed run keeps its model settings; cannot change {sorted(changed)}")
        if changed:
            config = SmallAsrConfig.from_dict({**config.to_dict(), **changed})
            fresh += ("ctc_top.",)
            log(f"CTC head on the 80 ms output: {config.ctc_top}")
        if settings.tokenizer and Path(settings.tokenizer).read_bytes() != tokenizer_proto:
            tokenizer_proto = Path(settings.tokenizer).read_bytes()
            config = SmallAsrConfig.from_dict({**config.to_dict(),
                                               "vocab_size": load_tokenizer(tokenizer_proto).get_piece_size()})
            old_tokenizer = load_tokenizer(resumed["tokenizer"])
            fresh += VOCABULARY_LAYERS
            log(f"new tokenizer {settings.tokenizer} ({config.vocab_size} pieces): "
                f"{', '.join(VOCABULARY_LAYERS)} start from the old pieces each new one begins with")
    else:
        tokenizer_path = Path(settings.tokenizer or Path(settings.data) / "tokenizer.model")
        if not tokenizer_path.exists():
            raise ModelToolError(f"no tokenizer at {tokenizer_path}; run 'data asr tokenizer' first")
        tokenizer_proto = tokenizer_path.read_bytes()
        config = SmallAsrConfig.from_dict({**SmallAsrConfig().to_dict(), **settings.model})
    tokenizer = load_tokenizer(tokenizer_proto)
    if tokenizer.get_piece_size() != config.vocab_size:
        raise ModelToolError(f"tokenizer has {tokenizer.get_piece_size()} pieces, model expects {config.vocab_size}")
    model = SmallAsr(config)
    optimizer = torch.optim.AdamW(model.parameters(), lr=settings.peak_lr, betas=(0.9, 0.98),
                                  weight_decay=settings.weight_decay)
    state = {"step": 0, "epoch": 0, "audio_seconds": 0.0, "train_minutes": 0.0, "cpu_seconds": 0.0}
    history: List[dict] = []
    if resumed is not None:
        initial = model.state_dict()
        weights = {k: v for k, v in resumed["model"].items() if not k.startswith(fresh)}
        weights.update({k: v for k, v in initial.items() if k.startswith(fresh)})
        if old_tokenizer is not None:
            weights.update(carried_vocabulary_layers(resumed["model"], carried_rows(old_tokenizer, tokenizer), initial))
        model.load_state_dict(weights)
        state.update(resumed["state"])
        history = resumed.get("history", [])
        optimizer_path = Path(settings.optimizer_state)
        if optimizer_path.exists():
            saved = torch.load(optimizer_path, map_location="cpu")
            if saved.get("step") == state["step"]:
                old_names = [name for name, _ in SmallAsr(SmallAsrConfig.from_dict(resumed["config"])).named_parameters()]
                names = [name for name, _ in model.named_parameters()]
                optimizer.load_state_dict(remapped_optimizer_state(saved["optimizer"], old_names, names, fresh))
                log(f"resumed optimizer state of step {state['step']}")
        log(f"resumed {checkpoint_path} at step {state['step']}, {state['train_minutes']:.1f} training minutes")
    parameters = sum(p.numel() for name, p in model.named_parameters() if not name.startswith("ctc."))
    log("settings: " + json.dumps(asdict(settings), sort_keys=True))
    log("model: " + json.dumps(config.to_dict(), sort_keys=True) + f"; {parameters / 1e6:.2f} M exported parameters")

    corpus = ShardCorpus(Path(settings.data), tokenizer, int(settings.max_utterance_seconds * speech.SAMPLE_RATE),
                         640 if config.fast_layers > 0 else 1280)
    heldout = _heldout_items(settings.eval_items)

    def cpu_now() -> float:
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    session_start, cpu_start = time.time(), cpu_now()
    minutes_before, cpu_before = state["train_minutes"], state["cpu_seconds"]
    last_checkpoint = last_eval = time.time()
    window_loss, window_count = 0.0, 0

    def save() -> None:
        state["train_minutes"] = minutes_before + (time.time() - session_start) / 60.0
        state["cpu_seconds"] = cpu_before + cpu_now() - cpu_start
        payload = {"format": CHECKPOINT_FORMAT, "config": config.to_dict(), "settings": asdict(settings),
                   "model": model.state_dict(), "state": dict(state), "tokenizer": tokenizer_proto,
                   "history": history}
        save_atomic(payload, checkpoint_path)
        save_atomic({"step": state["step"], "optimizer": optimizer.state_dict()}, Path(settings.optimizer_state))
        (checkpoint_path.parent / "settings.json").write_text(json.dumps(asdict(settings), indent=2, sort_keys=True) + "\n")

    def record(wer: Optional[float], loss: Optional[float]) -> None:
        state["train_minutes"] = minutes_before + (time.time() - session_start) / 60.0
        state["cpu_seconds"] = cpu_before + cpu_now() - cpu_start
        entry = {"step": state["step"], "minutes": round(state["train_minutes"], 2),
                 "cpu_minutes": round(state["cpu_seconds"] / 60.0, 2),
                 "audio_hours": round(state["audio_seconds"] / 3600.0, 3),
                 "objective": "ctc" if state["step"] < settings.ctc_warmup_steps else "transducer",
                 "loss": None if loss is None else round(loss, 4), "heldout_wer": None if wer is None else round(wer, 4)}
        history.append(entry)
        history_path = checkpoint_path.parent / "history.tsv"
        keys = list(entry)
        lines = ["\t".join(keys)] + ["\t".join("" if row.get(k) is None else str(row[k]) for k in keys) for row in history]
        history_path.write_text("\n".join(lines) + "\n")

    # A plain kill (SIGTERM) or Ctrl-C ends the run through a checkpoint after the current step.
    stopping: List[int] = []

    def stop(signum, frame) -> None:
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    model.train()
    while True:
        added = corpus.refresh()
        if len(corpus) == 0:
            log("no speech shards yet; waiting")
            time.sleep(30)
            continue
        log(f"epoch {state['epoch']}: {len(corpus)} utterances ({added} new)")
        # A resumed run must not replay the batches it already trained on, so the order also
        # depends on the step at which this pass over the data began.
        epoch_rng = random.Random(settings.seed * 7919 + state["epoch"] * 1_000_003 + state["step"])
        for batch in corpus.batches(epoch_rng, settings.batch_seconds, settings.max_batch):
            clips = [torch.from_numpy(corpus.audio[i].astype(np.float32) / 32768.0) for i in batch]
            if settings.augment:
                clips = [augmentation.augment(clip, rng) if rng.random() < settings.augment_share else clip
                         for clip in clips]
            lengths = torch.tensor([clip.numel() for clip in clips])
            audio = torch.zeros(len(clips), int(lengths.max()))
            for row, clip in enumerate(clips):
                audio[row, :clip.numel()] = clip
            for group in optimizer.param_groups:
                group["lr"] = learning_rate(settings, state["step"] + 1)
            ctc_only = state["step"] < settings.ctc_warmup_steps
            with torch.cpu.amp.autocast(enabled=settings.bfloat16, dtype=torch.bfloat16):
                loss, rnnt = transducer_loss(model, audio, lengths, [corpus.tokens[i] for i in batch], rng,
                                             settings.spec_augment, settings.ctc_weight, ctc_only)
            optimizer.zero_grad(set_to_none=True)
            if not torch.isfinite(loss):
                log(f"step {state['step']}: non-finite loss, batch skipped")
                continue
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), settings.clip)
            optimizer.step()
            state["step"] += 1
            state["audio_seconds"] += float(lengths.sum()) / speech.SAMPLE_RATE
            window_loss += rnnt
            window_count += 1
            if state["step"] % 10 == 0:
                minutes = minutes_before + (time.time() - session_start) / 60.0
                log(f"step {state['step']} epoch {state['epoch']} loss {window_loss / window_count:.3f} "
                    f"lr {learning_rate(settings, state['step']):.2e} audio {state['audio_seconds'] / 3600:.2f} h "
                    f"minutes {minutes:.1f}")
            now = time.time()
            if now - last_eval >= settings.eval_minutes * 60:
                ctc_phase = state["step"] < settings.ctc_warmup_steps
                wer, hypotheses = evaluate(model, tokenizer, heldout, ctc=ctc_phase)
                log(f"step {state['step']}: held-out {'CTC ' if ctc_phase else ''}WER {wer * 100:.1f}% "
                    f"on {len(heldout)} items; "
                    f"e.g. '{hypotheses[0]}' for '{heldout[0][1]}'")
                record(wer, window_loss / max(window_count, 1))
                window_loss, window_count = 0.0, 0
                last_eval = time.time()
            if now - last_checkpoint >= settings.checkpoint_minutes * 60:
                save()
                log(f"checkpoint at step {state['step']} -> {checkpoint_path}")
                last_checkpoint = time.time()
            if settings.max_hours and (time.time() - session_start) / 3600 >= settings.max_hours:
                save()
                log("time limit reached")
                return
            if stopping:
                save()
                log(f"stopped; checkpoint at step {state['step']} -> {checkpoint_path}")
                return
        state["epoch"] += 1
