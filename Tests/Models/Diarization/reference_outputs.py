"""What the Python modules compute for the inputs a C++ test ran through the converted bundles.

Usage: reference_outputs.py REQUEST.json RESPONSE.json, where the request names the replica
folder (a speaker-diarization-community-1 layout), a raw float32 audio file and the inputs:

    "segmentation_starts": window starts (samples; windows of 160000, zero past the end)
    "embeddings": [{"start": sample, "weights": [589 values]}, ...]
    "plda_inputs": [[256 values], ...]
    "online": {"waveform": raw float32 file of 160000 samples, "mask": [M values]}
"""

import json
import sys
from pathlib import Path

import numpy as np
import torch

from tervane_models.architectures.plda import project, setup
from tervane_models.architectures.wespeaker import FilterBank
from tervane_models.convert import embedding, segmentation

WINDOW = 160000


def window(audio: np.ndarray, start: int) -> torch.Tensor:
    samples = np.zeros(WINDOW, np.float32)
    part = audio[start:start + WINDOW]
    samples[:len(part)] = part
    return torch.from_numpy(samples)


def main(request_path: str, response_path: str) -> None:
    request = json.loads(Path(request_path).read_text())
    folder = Path(request["replica"])
    audio = np.fromfile(request["audio"], dtype=np.float32)
    response = {}
    torch.set_grad_enabled(False)

    pyannet, _ = segmentation.load(folder / "segmentation" / "pytorch_model.bin")
    windows = [window(audio, start) for start in request.get("segmentation_starts", [])]
    if windows:
        response["segments"] = pyannet(torch.stack(windows).unsqueeze(1)).reshape(len(windows), -1).tolist()

    resnet, _ = embedding.load(folder / "embedding" / "pytorch_model.bin")
    fbank = FilterBank()
    response["embeddings"] = [
        resnet(fbank(window(audio, item["start"]).unsqueeze(0)), torch.tensor([item["weights"]]))[0].tolist()
        for item in request.get("embeddings", [])]

    if request.get("plda_inputs"):
        transform = np.load(folder / "plda" / "xvec_transform.npz")
        plda = np.load(folder / "plda" / "plda.npz")
        parameters = setup(transform["mean1"], transform["mean2"], transform["lda"], plda["mu"], plda["tr"],
                           plda["psi"])
        response["rho"] = project(parameters, np.asarray(request["plda_inputs"])).tolist()
        response["psi"] = parameters.psi.tolist()

    online = request.get("online")
    if online:
        waveform = torch.from_numpy(np.fromfile(online["waveform"], dtype=np.float32)).view(1, -1)
        response["online_segments"] = pyannet(waveform.unsqueeze(1)).reshape(-1).tolist()
        response["online_embedding"] = resnet(fbank(waveform), torch.tensor([online["mask"]]))[0].tolist()

    Path(response_path).write_text(json.dumps(response))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
