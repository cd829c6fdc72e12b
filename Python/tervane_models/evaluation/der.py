"""Diarization error rate on a 10 ms frame grid, no collar, overlapped speech scored.

Per frame, with R reference and H hypothesis speakers active and C of the hypothesis speakers
mapped onto an active reference speaker: missed speech max(0, R - H), false alarm
max(0, H - R), confusion min(R, H) - C. The mapping is the one-to-one assignment of hypothesis
to reference speakers with the most frames in common over the whole recording. DER is the sum
of the three over the reference speech (the sum of R).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import numpy as np

FRAME = 0.01


@dataclass
class Score:
    reference_speech: float = 0.0   # seconds, overlapped speech counted once per speaker
    missed: float = 0.0
    false_alarm: float = 0.0
    confusion: float = 0.0
    reference_speakers: int = 0
    hypothesis_speakers: int = 0

    @property
    def der(self) -> float:
        errors = self.missed + self.false_alarm + self.confusion
        if self.reference_speech <= 0:
            return 0.0 if errors <= 0 else float("inf")
        return errors / self.reference_speech

    def __add__(self, other: "Score") -> "Score":
        return Score(self.reference_speech + other.reference_speech, self.missed + other.missed,
                     self.false_alarm + other.false_alarm, self.confusion + other.confusion,
                     self.reference_speakers + other.reference_speakers,
                     self.hypothesis_speakers + other.hypothesis_speakers)


Segment = Tuple[str, float, float]  # speaker, start, end (seconds)


def activity(segments: Sequence[Segment], frames: int) -> Tuple[List[str], np.ndarray]:
    """(speakers, [frames, speakers] bool): a frame is active when a segment covers its centre."""
    speakers = sorted({s for s, _, _ in segments})
    grid = np.zeros((frames, len(speakers)), dtype=bool)
    centres = (np.arange(frames) + 0.5) * FRAME
    column = {name: index for index, name in enumerate(speakers)}
    for speaker, start, end in segments:
        grid[(centres >= start) & (centres < end), column[speaker]] = True
    return speakers, grid


def best_mapping(overlap: np.ndarray) -> Dict[int, int]:
    """Hypothesis column -> reference column maximising the summed ``overlap`` [ref, hyp], one
    to one. Exact: dynamic programming over the subsets of the smaller side."""
    refs, hyps = overlap.shape
    transpose = refs > hyps
    matrix = overlap.T if transpose else overlap  # rows: the smaller side
    rows, cols = matrix.shape
    if rows > 16:
        raise ValueError(f"{rows} speakers on both sides is beyond the exact mapping")
    best = {0: (0.0, ())}
    for col in range(cols):
        following = dict(best)
        for used, (value, pairs) in best.items():
            for row in range(rows):
                if used & (1 << row) or matrix[row, col] <= 0:
                    continue
                key = used | (1 << row)
                candidate = value + matrix[row, col]
                if candidate > following.get(key, (-1.0, ()))[0]:
                    following[key] = (candidate, pairs + ((row, col),))
        best = following
    pairs = max(best.values(), key=lambda item: item[0])[1]
    return {(r if transpose else c): (c if transpose else r) for r, c in pairs}


def score(reference: Sequence[Segment], hypothesis: Sequence[Segment], duration: float = 0.0) -> Score:
    end = max([duration] + [e for _, _, e in reference] + [e for _, _, e in hypothesis])
    frames = int(np.ceil(end / FRAME))
    ref_names, ref = activity(reference, frames)
    hyp_names, hyp = activity(hypothesis, frames)
    overlap = ref.T.astype(np.int64) @ hyp.astype(np.int64)
    mapping = best_mapping(overlap) if ref_names and hyp_names else {}
    r, h = ref.sum(axis=1), hyp.sum(axis=1)
    correct = np.zeros(frames, dtype=np.int64)
    for hyp_column, ref_column in mapping.items():
        correct += ref[:, ref_column] & hyp[:, hyp_column]
    return Score(reference_speech=float(r.sum()) * FRAME, missed=float(np.maximum(0, r - h).sum()) * FRAME,
                 false_alarm=float(np.maximum(0, h - r).sum()) * FRAME,
                 confusion=float((np.minimum(r, h) - correct).sum()) * FRAME,
                 reference_speakers=len(ref_names), hypothesis_speakers=len(hyp_names))
