"""Training of the small segmentation and embedding models on conversations composed on the fly.

Both networks train in one process, step for step, from the training speakers' utterance bank:
segmentation on 10 s windows of 1-3 speakers with the permutation-invariant powerset loss,
the embedding on 2-4 s snippets with the target speaker's frames as pooling weights (another
voice sometimes in the rest) and the additive angular margin loss over the training speakers.
Every window is composed anew, so no two steps see the same audio.

Built for a shared two-core machine: one thread, checkpoints every few minutes (the weights in
``Training/diarization/latest.pt``, the optimizer state beside the data cache), resumes from the
latest checkpoint, settings printed and saved with each checkpoint.
"""

from __future__ import annotations

import json
import math
import os
import random
import signal
import time
from dataclasses import asdict, dataclass, replace
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from tervane_models.architectures import small_diarization as arch
from tervane_models.architectures.pyannet import PyanNetConfig, frame_count
from tervane_models.architectures.wespeaker import FRAME_LENGTH, FRAME_SHIFT, FilterBank, ResNetConfig
from tervane_models.data import conversations
from tervane_models.errors import ModelToolError
from tervane_models.threads import use_threads

CHECKPOINT_FORMAT = "tervane-small-diarization"
REPOSITORY = Path(__file__).resolve().parents[3]
WINDOW_SECONDS = 10.0
WINDOW = int(WINDOW_SECONDS * conversations.SAMPLE_RATE)
NETWORKS = ("both", "segmentation", "embedding")


@dataclass
class TrainSettings:
    bank: str = "/work/cache/diar-data/bank"
    checkpoint: str = str(REPOSITORY / "Training" / "diarization" / "latest.pt")
    optimizer_state: str = "/work/cache/diar-train/optimizer.pt"
    threads: int = 1
    segmentation_batch: int = 8
    embedding_batch: int = 24
    embedding_seconds_min: float = 2.0
    embedding_seconds_max: float = 4.0
    interferer_share: float = 0.35
    lr: float = 1e-3
    weight_decay: float = 1e-4
    margin: float = 0.2
    margin_warmup_steps: int = 500   # the margin grows from 0, or the embedding never starts moving
    clip: float = 5.0
    checkpoint_minutes: float = 5.0
    log_steps: int = 10
    max_minutes: float = 0.0          # training minutes of the whole run, resumes included; 0: until stopped
    # Segmentation LSTM width and depth and the width of its linear layers; 0 keeps what the
    # checkpoint has (or the small default). Wider layers of the same depth start out computing
    # what the checkpoint's did; another change starts that network again, keeping the weights
    # whose shapes still fit (the sinc filters and convolutions).
    segmentation_hidden: int = 0
    segmentation_layers: int = 0
    segmentation_linear: int = 0
    # Which networks learn: "both", or "segmentation" or "embedding" alone (the other keeps its
    # weights), so that a run can give one core wholly to the network that loses the most.
    networks: str = "both"
    # Share of segmentation windows whose other voices are the first voice's nearest neighbours
    # by the embedding head's speaker prototypes: voices drawn at random are seldom alike, and
    # the segmentation learnt to put two alike voices into one local speaker.
    similar_share: float = 0.5
    seed: int = 20


# ---------------------------------------------------------------------------------------------
# Batches


def frame_activity(turns: Sequence[conversations.Turn], speakers: Sequence[str], frames: int,
                   seconds: float) -> np.ndarray:
    """[frames, len(speakers)] 0/1: a speaker is active in a frame when a turn covers its centre."""
    step = seconds / frames
    centres = (np.arange(frames) + 0.5) * step
    active = np.zeros((frames, len(speakers)), dtype=np.float32)
    column = {name: index for index, name in enumerate(speakers)}
    for turn in turns:
        if turn.speaker in column:
            active[(centres >= turn.start) & (centres < turn.end), column[turn.speaker]] = 1.0
    return active


def bank_source(bank: conversations.UtteranceBank):
    return lambda name, kind, rng: bank.draw(name, kind, rng)


def similar_speakers(head: arch.AdditiveAngularMargin, speakers: Sequence[str],
                     count: int = 16) -> Dict[str, List[str]]:
    """Per speaker, the ``count`` others whose prototypes in the embedding's classification head
    lie closest: the voices the embedding itself finds hardest to tell apart."""
    with torch.no_grad():
        prototypes = F.normalize(head.weight[:len(speakers)], dim=1)
        similarity = prototypes @ prototypes.t()
        similarity.fill_diagonal_(-2.0)
        nearest = similarity.topk(min(count, len(speakers) - 1), dim=1).indices.tolist()
    return {name: [speakers[j] for j in row] for name, row in zip(speakers, nearest)}


def segmentation_batch(rng: random.Random, bank: conversations.UtteranceBank, speakers: Sequence[str],
                       size: int, frames: int, similar: Optional[Dict[str, List[str]]] = None,
                       similar_share: float = 0.0) -> Tuple[torch.Tensor, torch.Tensor]:
    """(audio [B, 1, W], activity [B, frames, 3]); local speakers in order of first speech. In
    ``similar_share`` of the windows the other voices are among the first one's ``similar``."""
    audio = np.zeros((size, 1, WINDOW), dtype=np.float32)
    active = np.zeros((size, frames, arch.LOCAL_SPEAKERS), dtype=np.float32)
    source = bank_source(bank)
    for row in range(size):
        count = conversations.speaker_count(rng, (0.25, 0.45, 0.3))
        if similar and count > 1 and rng.random() < similar_share:
            first = rng.choice(list(speakers))
            chosen = [first] + rng.sample(similar[first], count - 1)
        else:
            chosen = rng.sample(list(speakers), count)
        conversation = conversations.compose(rng, chosen, source, WINDOW_SECONDS, start=rng.uniform(-3.0, 2.0))
        order = []
        for turn in conversation.turns:
            if turn.speaker not in order:
                order.append(turn.speaker)
        audio[row, 0, :conversation.audio.size] = conversation.audio[:WINDOW]
        active[row, :, :len(order)] = frame_activity(conversation.turns, order, frames, WINDOW_SECONDS)
    return torch.from_numpy(audio), torch.from_numpy(active)


def embedding_snippet(rng: random.Random, bank: conversations.UtteranceBank, target: str, others: Sequence[str],
                      seconds: float, interferer_share: float) -> Tuple[np.ndarray, np.ndarray]:
    """(samples, per-fbank-frame weights): the target's frames where no other voice speaks."""
    source = bank_source(bank)
    frames = 1 + (int(seconds * conversations.SAMPLE_RATE) - FRAME_LENGTH) // FRAME_SHIFT
    for _ in range(20):
        chosen = [target]
        if rng.random() < interferer_share:
            chosen.append(rng.choice(list(others)))
        conversation = conversations.compose(rng, chosen, source, seconds, start=rng.uniform(-1.0, 0.3))
        activity = frame_activity(conversation.turns, chosen, frames, frames * FRAME_SHIFT / conversations.SAMPLE_RATE)
        weights = activity[:, 0] * (activity[:, 1:].sum(axis=1) == 0)
        if weights.sum() >= 50:  # half a second of the target alone
            return conversation.audio, weights
    raise ModelToolError(f"could not compose an embedding snippet for {target}")


def embedding_batch(rng: random.Random, bank: conversations.UtteranceBank, speakers: Sequence[str], size: int,
                    settings: TrainSettings) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """(samples [B, N], weights [B, frames], speaker labels [B])."""
    seconds = rng.uniform(settings.embedding_seconds_min, settings.embedding_seconds_max)
    samples = int(seconds * conversations.SAMPLE_RATE)
    labels = rng.sample(range(len(speakers)), size)
    audio, weights = [], []
    for label in labels:
        others = [s for s in speakers if s != speakers[label]]
        clip, mask = embedding_snippet(rng, bank, speakers[label], others, seconds, settings.interferer_share)
        padded = np.zeros(samples, dtype=np.float32)
        padded[:min(samples, clip.size)] = clip[:samples]
        audio.append(padded)
        weights.append(mask)
    return torch.from_numpy(np.stack(audio)), torch.from_numpy(np.stack(weights)), torch.tensor(labels)


# ---------------------------------------------------------------------------------------------
# Checkpoints


def save_checkpoint(path: Path, settings: TrainSettings, speakers: List[str], segmentation, embedding, head,
                    state: Dict) -> None:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    record = {"format": CHECKPOINT_FORMAT, "settings": asdict(settings), "speakers": speakers,
              "segmentation_config": asdict(segmentation.config),
              "embedding_config": {**asdict(embedding.config), "blocks": list(embedding.config.blocks)},
              "segmentation": segmentation.state_dict(), "embedding": embedding.state_dict(),
              "head": head.state_dict(), "state": state}
    temporary = path.with_name(path.name + ".tmp")
    torch.save(record, temporary)
    os.replace(temporary, path)
    (path.parent / "settings.json").write_text(json.dumps(asdict(settings), indent=2) + "\n", encoding="utf-8")


def load_checkpoint(path: Path) -> Dict:
    record = torch.load(str(path), map_location="cpu")
    if not isinstance(record, dict) or record.get("format") != CHECKPOINT_FORMAT:
        raise ModelToolError(f"{path}: not a small diarization checkpoint")
    return record


def models_from_checkpoint(record: Dict):
    segmentation = arch.small_segmentation(PyanNetConfig(**record["segmentation_config"]))
    config = dict(record["embedding_config"])
    config["blocks"] = tuple(config["blocks"])
    embedding = arch.small_embedding(ResNetConfig(**config))
    segmentation.load_state_dict(record["segmentation"])
    embedding.load_state_dict(record["embedding"])
    return segmentation.eval(), embedding.eval()


# ---------------------------------------------------------------------------------------------
# Loop


def resize_segmentation(segmentation, settings: TrainSettings):
    """``segmentation`` itself, or a new network of the sizes ``settings`` ask for. Wider
    layers of the same depth compute exactly what the old network did (``widened``); any other
    change keeps only the tensors whose shapes still fit."""
    current = segmentation.config
    wanted = replace(current, lstm_hidden=settings.segmentation_hidden or current.lstm_hidden,
                     lstm_layers=settings.segmentation_layers or current.lstm_layers,
                     linear_hidden=settings.segmentation_linear or current.linear_hidden)
    if wanted == current:
        return segmentation
    resized = arch.small_segmentation(wanted)
    resized.load_state_dict(widened(segmentation, resized) if _widens(current, wanted)
                            else _fitting(segmentation, resized), strict=False)
    resized.train(segmentation.training)
    return resized


def _widens(current: PyanNetConfig, wanted: PyanNetConfig) -> bool:
    return (wanted.lstm_layers == current.lstm_layers and wanted.lstm_hidden >= current.lstm_hidden
            and wanted.linear_hidden >= current.linear_hidden)


def widened(old, new) -> Dict[str, torch.Tensor]:
    """The state of ``new`` (a PyanNet as deep as ``old``, with LSTM and linear layers at least as
    wide) holding every weight of ``old`` at its unit's new place. The added units keep their
    fresh random inputs, but every old unit's weight from an added unit is zero, so the new
    network's output is the old one's while the added units start learning from different
    points."""
    old_hidden, new_hidden = old.config.lstm_hidden, new.config.lstm_hidden
    directions = 2 if old.config.lstm_bidirectional else 1

    def units(count: int) -> torch.Tensor:
        return torch.arange(count)

    def gates() -> torch.Tensor:  # the four gate blocks of an LSTM's rows
        return torch.cat([g * new_hidden + units(old_hidden) for g in range(4)])

    def lstm_outputs() -> torch.Tensor:  # the directions' halves of an LSTM layer's output
        return torch.cat([d * new_hidden + units(old_hidden) for d in range(directions)])

    def places(name: str, shape) -> List[torch.Tensor]:
        """Per dimension, where each old index lands in the new tensor."""
        if name.startswith("lstm."):
            rows = gates()
            if name.startswith("lstm.weight_ih_l0"):
                return [rows, units(shape[1])]
            if name.startswith("lstm.weight_ih"):
                return [rows, lstm_outputs()]
            if name.startswith("lstm.weight_hh"):
                return [rows, units(old_hidden)]
            return [rows]
        if name.startswith("linear.0.weight"):
            return [units(shape[0]), lstm_outputs()]
        return [units(size) for size in shape]

    state = new.state_dict()
    for name, value in old.state_dict().items():
        target = state[name].clone()
        where = places(name, value.shape)
        if value.dim() == 2:
            target[where[0]] = 0.0  # an old unit hears nothing from the added ones
            target[where[0][:, None], where[1][None, :]] = value
        else:
            target[where[0]] = value
        state[name] = target
    return state


def _fitting(old, new) -> Dict[str, torch.Tensor]:
    """The tensors of ``old`` that ``new`` has under the same name and shape."""
    shapes = {name: tensor.shape for name, tensor in new.state_dict().items()}
    return {name: tensor for name, tensor in old.state_dict().items() if shapes.get(name) == tensor.shape}


def kept_weights(old, new) -> str:
    if _widens(old.config, new.config):
        return "widened, computing what it did"
    return f"{len(_fitting(old, new))}/{len(new.state_dict())} of its tensors kept"


def learning_rate(settings: TrainSettings, minutes: float) -> float:
    """Cosine decay to a tenth over a run with a time limit (the machine's budget is time, not
    steps); constant without one."""
    if settings.max_minutes <= 0:
        return settings.lr
    progress = min(1.0, minutes / settings.max_minutes)
    return settings.lr * (0.1 + 0.9 * 0.5 * (1.0 + math.cos(math.pi * progress)))


def train(settings: TrainSettings, log=print) -> None:
    use_threads(settings.threads)
    if settings.networks not in NETWORKS:
        raise ModelToolError(f"--networks must be one of {', '.join(NETWORKS)}")
    learns_segmentation = settings.networks in ("both", "segmentation")
    learns_embedding = settings.networks in ("both", "embedding")
    bank = conversations.UtteranceBank(Path(settings.bank))
    training = [s for s in conversations.load_speakers() if not s.heldout]
    speakers = [s.name for s in bank.available(training)]
    checkpoint_path = Path(settings.checkpoint)
    record = load_checkpoint(checkpoint_path) if checkpoint_path.exists() else None
    if record is not None:
        # The head's classes keep their order; speakers the bank gained since join at the end.
        speakers = list(record["speakers"])
        missing = [s for s in speakers if not bank.path(s).exists()]
        if missing:
            raise ModelToolError(f"the bank lacks {len(missing)} speakers of the checkpoint (first {missing[0]})")
    if len(speakers) < settings.embedding_batch:
        raise ModelToolError(f"only {len(speakers)} training speakers in {bank.directory}; "
                             "run 'data conversations bank' first")

    segmentation = arch.small_segmentation()
    embedding = arch.small_embedding()
    head = arch.AdditiveAngularMargin(256, len(speakers), settings.margin)
    state = {"step": 0, "train_minutes": 0.0}
    if record is not None:
        segmentation, embedding = models_from_checkpoint(record)
        head.load_state_dict(record["head"])
        state = dict(record["state"])
    resized = resize_segmentation(segmentation, settings)
    if resized is not segmentation:
        log(f"segmentation resized to {asdict(resized.config)}: "
            f"{sum(p.numel() for p in resized.parameters())} parameters, "
            f"{kept_weights(segmentation, resized)}")
        segmentation = resized
    fbank = FilterBank()
    optimizer_path = Path(settings.optimizer_state)

    def make_optimizer(saved=None):
        parameters = list(segmentation.parameters()) + list(embedding.parameters()) + list(head.parameters())
        made = torch.optim.AdamW(parameters, lr=settings.lr, weight_decay=settings.weight_decay)
        if saved is not None:
            made.load_state_dict(saved)
        return made

    def join_new_speakers() -> bool:
        """Adds the bank's new training speakers to the head; the optimizer restarts, since
        its moments of the head no longer fit."""
        nonlocal head
        new = [s.name for s in bank.available(training) if s.name not in speakers]
        if not new:
            return False
        grown = arch.AdditiveAngularMargin(256, len(speakers) + len(new), settings.margin)
        with torch.no_grad():
            grown.weight[:len(speakers)] = head.weight
        head = grown
        speakers.extend(new)
        log(f"{len(new)} new training speakers joined ({len(speakers)} in all)")
        return True

    saved = None
    if record is not None and optimizer_path.exists() and record["segmentation_config"] == asdict(segmentation.config):
        saved = torch.load(str(optimizer_path), map_location="cpu")
    optimizer = make_optimizer(None if join_new_speakers() else saved)
    similar = similar_speakers(head, speakers)  # refreshed at every checkpoint

    frames = frame_count(WINDOW, segmentation.config.sinc_stride)
    log(f"settings: {json.dumps(asdict(settings))}")
    log(f"{len(speakers)} training speakers; segmentation {sum(p.numel() for p in segmentation.parameters())} "
        f"parameters, embedding {sum(p.numel() for p in embedding.parameters())}; resuming at step {state['step']}")
    rng = random.Random(f"{settings.seed}-{state['step']}")
    segmentation.train()
    embedding.train()
    started = time.monotonic()
    minutes_at_start = state["train_minutes"]
    last_save = started
    sums = {"seg": 0.0, "seg_acc": 0.0, "emb": 0.0, "emb_acc": 0.0}

    def save():
        state["train_minutes"] = minutes_at_start + (time.monotonic() - started) / 60.0
        save_checkpoint(checkpoint_path, settings, speakers, segmentation, embedding, head, state)
        optimizer_path.parent.mkdir(parents=True, exist_ok=True)
        torch.save(optimizer.state_dict(), str(optimizer_path) + ".tmp")
        os.replace(str(optimizer_path) + ".tmp", optimizer_path)
        log(f"checkpoint at step {state['step']} ({state['train_minutes']:.1f} training minutes) -> {checkpoint_path}")

    # A plain kill (SIGTERM) or Ctrl-C ends the run through a checkpoint after the current step.
    # Raising from the handler instead would unwind out of whatever the step was inside (one such
    # stop ended in a glibc heap-corruption abort), so the handler only leaves a note.
    stopping: List[int] = []

    def stop(signum, frame):
        stopping.append(signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        while not stopping:
            margin = settings.margin * min(1.0, state["step"] / max(1, settings.margin_warmup_steps))
            optimizer.zero_grad(set_to_none=True)  # a network that sits out gets no update at all
            if learns_segmentation:
                audio, active = segmentation_batch(rng, bank, speakers, settings.segmentation_batch, frames,
                                                   similar, settings.similar_share)
                log_probs = segmentation(audio)
                seg_loss = arch.permutation_invariant_loss(log_probs, active)
                seg_loss.backward()
            if learns_embedding:
                samples, weights, labels = embedding_batch(rng, bank, speakers, settings.embedding_batch, settings)
                with torch.no_grad():
                    features = fbank(samples)
                vectors = arch.training_embedding(embedding, features, weights)
                emb_loss = head(vectors, labels, margin)
                emb_loss.backward()

            elapsed_minutes = minutes_at_start + (time.monotonic() - started) / 60.0
            for group in optimizer.param_groups:
                group["lr"] = learning_rate(settings, elapsed_minutes)
            # Each network is clipped on its own: clipped together, the embedding's larger
            # gradients shrank every segmentation step.
            torch.nn.utils.clip_grad_norm_(list(segmentation.parameters()), settings.clip)
            torch.nn.utils.clip_grad_norm_(list(embedding.parameters()) + list(head.parameters()), settings.clip)
            optimizer.step()
            state["step"] += 1

            with torch.no_grad():
                if learns_segmentation:
                    sums["seg"] += seg_loss.item()
                    sums["seg_acc"] += arch.permutation_invariant_accuracy(log_probs, active)
                if learns_embedding:
                    sums["emb"] += emb_loss.item()
                    sums["emb_acc"] += (head.logits(vectors).argmax(dim=1) == labels).float().mean().item()
            if state["step"] % settings.log_steps == 0:
                elapsed = minutes_at_start + (time.monotonic() - started) / 60.0
                n = settings.log_steps
                log(f"step {state['step']} min {elapsed:.1f} seg_loss {sums['seg'] / n:.4f} "
                    f"seg_frame_acc {sums['seg_acc'] / n:.3f} emb_loss {sums['emb'] / n:.4f} "
                    f"emb_train_acc {sums['emb_acc'] / n:.3f} margin {margin:.3f} lr {optimizer.param_groups[0]['lr']:.2e}")
                sums = dict.fromkeys(sums, 0.0)
            now = time.monotonic()
            if now - last_save >= settings.checkpoint_minutes * 60.0:
                save()
                last_save = now
                if join_new_speakers():
                    optimizer = make_optimizer()
                similar = similar_speakers(head, speakers)
            if settings.max_minutes and minutes_at_start + (now - started) / 60.0 >= settings.max_minutes:
                break
    finally:
        save()
