#!/usr/bin/env bash
# Full-size replicas of the public diarization checkpoints (segmentation-3.0, WeSpeaker
# ResNet34, the community-1 PLDA) in a temporary folder: made, converted in one step, the
# bundles checked against the Python modules, and vexora_transcribe run end to end on one
# minute of espeak-ng speech with them and the scripted recognition set. Prints time and peak
# memory of each step (GNU time) and the OpenMP wait policy used.
#
# Usage: Benchmarks/diarization_full_size.sh [BUILD_DIR]   (default: build)
# BUILD_DIR must hold bin/vexora_transcribe and bin/tervane_make_fixture_models.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
export PYTHONPATH="$here/Python${PYTHONPATH:+:$PYTHONPATH}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

measure() {  # measure LABEL COMMAND...: runs it under GNU time and prints the two figures
  local label="$1"; shift
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt"; then
    echo "$label failed:" >&2; cat "$work/err.txt" >&2; exit 1
  fi
  local elapsed rss
  elapsed="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
  printf '%-34s wall %8s   peak RSS %7.1f MB\n' "$label" "$elapsed" "$(echo "$rss / 1024" | bc -l)"
}

echo "OMP_WAIT_POLICY=$OMP_WAIT_POLICY, $(nproc) cores, build $build"
measure "replica community-1 (full)" "$here/Scripts/tervane-models" replica community-1 --size full "$work/community-1"
du -sh "$work/community-1"/segmentation/pytorch_model.bin "$work/community-1"/embedding/pytorch_model.bin
measure "convert community-1" "$here/Scripts/tervane-models" convert community-1 "$work/community-1" "$work/models"
du -sh "$work/models"/*

# The bundles against the modules, on 10 s of audio.
measure "parity check" /usr/bin/python3 - "$work/community-1" "$work/models" <<'EOF'
import sys
from pathlib import Path
import numpy as np, torch
from tervane_models.architectures.plda import project, setup
from tervane_models.architectures.wespeaker import FilterBank
from tervane_models.convert import embedding, segmentation
folder, models = Path(sys.argv[1]), Path(sys.argv[2])
torch.set_grad_enabled(False)
rng = np.random.default_rng(0)
t = np.arange(160000) / 16000
audio = torch.from_numpy((0.2 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 0.4 * t) > 0)
                          + 0.02 * rng.standard_normal(t.size)).astype(np.float32))
bundle = lambda name: torch.jit.load(str(models / name / "model.pt"))
pyannet, _ = segmentation.load(folder / "segmentation/pytorch_model.bin")
seg = (bundle("Segmentation.mlmodelc")(audio=audio.view(1, 1, -1))["segments"] - pyannet(audio.view(1, 1, -1))).abs().max()
resnet, _ = embedding.load(folder / "embedding/pytorch_model.bin")
weights = (torch.arange(589) % 80 < 50).float().view(1, -1)
fb = bundle("FBank.mlmodelc")(audio=audio.view(1, 1, -1))["fbank_features"]
emb = bundle("Embedding.mlmodelc")(fbank_features=fb, weights=weights)["embedding"]
ref = resnet(FilterBank()(audio.view(1, -1)), weights)
t_, p_ = np.load(folder / "plda/xvec_transform.npz"), np.load(folder / "plda/plda.npz")
params = setup(t_["mean1"], t_["mean2"], t_["lda"], p_["mu"], p_["tr"], p_["psi"])
x = rng.standard_normal((32, 256)).astype(np.float32)
rho = (bundle("PldaRho.mlmodelc")(embeddings=torch.from_numpy(x))["rho"].double().numpy() - project(params, x))
print(f"segmentation max |diff| {float(seg):.2e}; embedding max |diff| {float((emb - ref).abs().max()):.2e} "
      f"(max |value| {float(ref.abs().max()):.2f}); rho max |diff| {np.abs(rho).max():.2e}")
assert float(seg) < 1e-4 and float((emb - ref).abs().max()) < 1e-3 * max(1.0, float(ref.abs().max())) and np.abs(rho).max() < 1e-4
EOF
cat "$work/out.txt"

# One minute of speech: sentences from two voices, with short pauses.
text="The committee met on Tuesday to discuss the budget for the coming year. Several members raised concerns about the cost of the new building. After a long debate they agreed to postpone the decision until the spring."
for voice in en-us en-gb en-us en-gb en-us; do
  espeak-ng -v "$voice" -s 150 -w "$work/part-$RANDOM.wav" "$text"
done
ffmpeg -loglevel error -y $(for f in "$work"/part-*.wav; do printf -- '-i %s ' "$f"; done) \
  -filter_complex "concat=n=$(ls "$work"/part-*.wav | wc -l):v=0:a=1" -ar 16000 -ac 1 "$work/speech.wav"
printf 'speech: %.1f s\n' "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/speech.wav")"

"$build/bin/tervane_make_fixture_models" --asr "$work/asr"
measure "vexora_transcribe (full replicas)" "$build/bin/vexora_transcribe" --asr-models "$work/asr" \
  --diarizer-models "$work/models" --file "$work/speech.wav" --output "$work/out.json"
cat "$work/err.txt"
/usr/bin/python3 - "$work/out.json" <<'EOF'
import json, sys
document = json.load(open(sys.argv[1]))
speakers = {turn["id"] for turn in document["speakers"]}
print(f"document: {len(document['tokens'])} tokens, {len(document['speakers'])} turns of {len(speakers)} speakers, "
      f"{len(document['embeddings'])} embeddings of {sorted({len(v) for v in document['embeddings'].values()})} values")
assert document["speakers"] and document["embeddings"]
EOF
