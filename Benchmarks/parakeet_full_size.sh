#!/usr/bin/env bash
# Full-size Parakeet TDT check: writes a full v3 replica (about 600 M random parameters, 2.5 GB)
# and a full replica biased toward a chosen token sequence into a work directory outside the
# repository, converts both, compares the bundles with the Python modules, and runs
# vexora_transcribe on 60 s of espeak-ng speech and on the biased set, reporting wall time and
# peak resident memory of every step (GNU time).
#
#   Benchmarks/parakeet_full_size.sh [--tool PATH] [--work DIR] [--keep]
#
# Needs about 8 GB of RAM and 12 GB of disk; takes several minutes on two cores.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tool="$here/build/bin/vexora_transcribe"
work=""
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--tool PATH] [--work DIR] [--keep]" >&2; exit 2 ;;
  esac
done
[[ -x "$tool" ]] || { echo "no vexora_transcribe at $tool (build it, or give --tool)" >&2; exit 1; }
if [[ -z "$work" ]]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/tervane-parakeet-full.XXXXXX")"
fi
case "$(realpath -m "$work")/" in
  "$here"/*) echo "the work directory must lie outside the repository" >&2; exit 1 ;;
esac
mkdir -p "$work"
[[ $keep -eq 1 ]] || trap 'rm -rf "$work"' EXIT

export OMP_WAIT_POLICY=PASSIVE
models="$here/Scripts/tervane-models"
export PYTHONPATH="$here/Python${PYTHONPATH:+:$PYTHONPATH}"

# Runs a step under GNU time and prints "step: wall S s, peak RSS M MB".
measure() {
  local name="$1"; shift
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
  local wall rss
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$name.time")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$name.time")"
  printf '%-22s wall %s, peak RSS %d MB\n' "$name:" "$wall" "$((rss / 1024))"
}

echo "work directory: $work; tool: $tool; OMP_WAIT_POLICY=$OMP_WAIT_POLICY, OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset}, $(nproc) cores"

# 60 s of speech, 16 kHz mono 16-bit.
text="The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. \
Speech recognition turns spoken words into text, one short frame at a time. Every sentence here was \
chosen only to fill one minute of audio for a measurement. The weather today is mild, with a light \
breeze from the west and clouds later in the afternoon. Numbers like forty two and seven hundred are \
spoken as words. Please remember to close the window before you leave the room."
: > "$work/speech.txt"
for _ in 1 2 3 4; do echo "$text" >> "$work/speech.txt"; done
espeak-ng -v en -s 150 -f "$work/speech.txt" -w "$work/speech-raw.wav"
ffmpeg -loglevel error -y -i "$work/speech-raw.wav" -t 60 -ar 16000 -ac 1 -c:a pcm_s16le "$work/speech.wav"
ffmpeg -loglevel error -y -i "$work/speech.wav" -t 10 -c:a pcm_s16le "$work/speech-10s.wav"
echo "speech: $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/speech.wav") s"

measure replica "$models" replica parakeet --version v3 --size full "$work/full.nemo"
echo "replica size: $(du -h "$work/full.nemo" | cut -f1)"
measure convert "$models" convert parakeet "$work/full.nemo" "$work/bundles"
du -sh "$work/bundles"/*.mlmodelc | sed 's/^/  /'
measure convert-half "$models" convert parakeet "$work/full.nemo" "$work/bundles-half" --half
du -sh "$work/bundles-half/Encoder.mlmodelc" | sed 's/^/  /'
measure parity /usr/bin/python3 "$here/Benchmarks/parakeet_parity.py" "$work/full.nemo" "$work/bundles" "$work/speech.wav"
sed 's/^/  /' "$work/parity.out"
measure transcribe-60s "$tool" --asr-models "$work/bundles" --diarizer-models "$work/no-diarizer" \
  --file "$work/speech.wav" --output "$work/speech.json"
echo "  tokens in the document: $(/usr/bin/python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["tokens"]))' "$work/speech.json")"
rm -rf "$work/full.nemo"

# Wiring at full size: the biased replica's document must hold exactly the chosen tokens.
sequence="7883:2,120:0,4051:3,8000:1,7952:4"
measure replica-biased "$models" replica parakeet --version v3 --size full --bias-tokens "$sequence" "$work/biased.nemo"
measure convert-biased "$models" convert parakeet "$work/biased.nemo" "$work/biased"
rm -rf "$work/biased.nemo"
measure transcribe-biased "$tool" --asr-models "$work/biased" --diarizer-models "$work/no-diarizer" \
  --file "$work/speech-10s.wav" --output "$work/biased.json"
/usr/bin/python3 - "$work/biased" "$work/biased.json" "$sequence" <<'PY'
import json, sys
vocabulary = json.load(open(f"{sys.argv[1]}/parakeet_vocab.json", encoding="utf-8"))
tokens = json.load(open(sys.argv[2], encoding="utf-8"))["tokens"]
entries = [tuple(int(v) for v in item.split(":")) for item in sys.argv[3].split(",")]
starts, frame = [], 0
for _, duration in entries:
    starts.append(frame)
    frame += duration
expected = [{"text": vocabulary[str(token)].replace("\u2581", " "), "startMs": start * 80,
             "endMs": max(start + 1, starts[k + 1] if k + 1 < len(starts) else 0) * 80}
            for k, ((token, _), start) in enumerate(zip(entries, starts))]
print("  biased document:", "the chosen tokens and times" if tokens == expected else f"DIFFERS: {tokens}")
PY
