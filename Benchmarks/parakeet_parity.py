"""Compares converted Parakeet bundles (their TorchScript programs) with the Python modules
built from the same checkpoint, on the first 15 s window of a WAV file.

    parakeet_parity.py CHECKPOINT.nemo BUNDLE_DIR AUDIO.wav

Prints the largest absolute differences of the mel features and encoder output, and how many
of the blank-primed joint decisions agree (token, duration) and their largest probability
difference.
"""

import sys
import time
import wave
from pathlib import Path

import numpy as np
import torch

from tervane_models.architectures.parakeet import tdt_decision
from tervane_models.convert.parakeet import LIBRARY_BLANK, build_model, model_version, read_checkpoint

WINDOW = 240000


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as file:
        if file.getframerate() != 16000 or file.getnchannels() != 1 or file.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16 kHz mono 16-bit PCM")
        return np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def main(checkpoint: str, bundles: str, audio_path: str) -> None:
    torch.set_grad_enabled(False)
    start = time.monotonic()
    model = build_model(read_checkpoint(Path(checkpoint)))
    vocab = model.config.vocab_size
    blank = LIBRARY_BLANK[model_version(vocab, None, checkpoint)]
    print(f"modules built in {time.monotonic() - start:.1f} s")
    programs = {name: torch.jit.load(str(Path(bundles) / f"{name}.mlmodelc" / "model.pt"))
                for name in ("Preprocessor", "Encoder", "Decoder", "JointDecision")}

    audio = read_wav(audio_path)[:WINDOW]
    window = torch.zeros(1, WINDOW)
    window[0, :audio.size] = torch.from_numpy(audio)
    length = torch.tensor([audio.size], dtype=torch.int32)

    mel, mel_length = model.preprocessor(window, length)
    got = programs["Preprocessor"](audio_signal=window, audio_length=length)
    print(f"mel: max |difference| {float((got['mel'] - mel).abs().max()):.3g} over {tuple(mel.shape)}")
    encoded, encoded_length = model.encoder(mel, mel_length)
    got = programs["Encoder"](mel=got["mel"], mel_length=got["mel_length"])
    frames = int(encoded_length[0])
    print(f"encoder: max |difference| {float((got['encoder'] - encoded).abs().max()):.3g} over {tuple(encoded.shape)}, "
          f"{frames} valid frames, lengths equal: {int(got['encoder_length'][0]) == frames}")

    zeros = torch.zeros(2, 1, model.config.pred_hidden)
    prediction, _, _ = model.decoder(torch.tensor([[vocab]]), zeros, zeros)
    program_prediction = programs["Decoder"](targets=torch.tensor([[blank]], dtype=torch.int32),
                                             target_length=torch.tensor([1], dtype=torch.int32),
                                             h_in=zeros, c_in=zeros)["decoder"]
    agree, largest = 0, 0.0
    for frame in range(frames):
        token, probability, duration = tdt_decision(model.joint(encoded[0, :, frame], prediction[0, 0]), vocab)
        decided = programs["JointDecision"](encoder_step=got["encoder"][:, :, frame:frame + 1],
                                            decoder_step=program_prediction)
        expected_token = blank if int(token) == vocab else int(token)
        agree += int(decided["token_id"]) == expected_token and int(decided["duration"]) == int(duration)
        largest = max(largest, abs(float(decided["token_prob"]) - float(probability)))
    print(f"joint decisions (blank-primed): {agree}/{frames} agree; max |probability difference| {largest:.3g}")


if __name__ == "__main__":
    main(*sys.argv[1:])
