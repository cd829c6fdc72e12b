#!/usr/bin/env bash
# The whole job on full-size public architectures: random-weight replicas of Parakeet TDT v3 and
# of the community-1 diarization set (segmentation-3.0, WeSpeaker ResNet34, PLDA), converted
# with the project's converters into a work folder outside the repository, then
# vexora_transcribe on one minute of espeak-ng speech with both sets. Prints the wall time and
# peak resident memory of every step (GNU time) and the document's contents.
#
#   Benchmarks/whole_job_full_size.sh [--tool PATH] [--work DIR] [--keep]
#
# Needs about 6 GB of RAM and 8 GB of disk.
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
work="${work:-$(mktemp -d "${TMPDIR:-/tmp}/tervane-whole-job.XXXXXX")}"
case "$(realpath -m "$work")/" in
  "$here"/*) echo "the work directory must lie outside the repository" >&2; exit 1 ;;
esac
mkdir -p "$work"
[[ $keep -eq 1 ]] || trap 'rm -rf "$work"' EXIT
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
models="$here/Scripts/tervane-models"

measure() {  # measure NAME COMMAND...: the command's wall time and peak resident memory
  local name="$1"; shift
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
  local wall rss
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$name.time")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$name.time")"
  printf '%-26s wall %9s   peak RSS %6d MB\n' "$name" "$wall" "$((rss / 1024))"
}

echo "work $work; OMP_WAIT_POLICY=$OMP_WAIT_POLICY, OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset}, $(nproc) cores;" \
     "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

text="The committee met on Tuesday to discuss the budget for the coming year. Several members raised \
concerns about the cost of the new building. After a long debate they agreed to postpone the decision \
until the spring."
for index in 1 2 3 4 5 6; do
  voice=$([[ $((index % 2)) -eq 0 ]] && echo en-gb || echo en-us)
  espeak-ng -v "$voice" -s 150 -w "$work/part-$index.wav" "$text"
done
ffmpeg -loglevel error -y $(for index in 1 2 3 4 5 6; do printf -- '-i %s ' "$work/part-$index.wav"; done) \
  -filter_complex "concat=n=6:v=0:a=1,atrim=0:60" -ar 16000 -ac 1 -c:a pcm_s16le "$work/speech.wav"
printf 'speech: %.1f s\n' "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/speech.wav")"

measure "replica parakeet v3" "$models" replica parakeet --version v3 --size full "$work/parakeet.nemo"
measure "convert parakeet" "$models" convert parakeet "$work/parakeet.nemo" "$work/asr"
rm -f "$work/parakeet.nemo"
measure "replica community-1" "$models" replica community-1 --size full "$work/community-1"
measure "convert community-1" "$models" convert community-1 "$work/community-1" "$work/diarizer"
measure "vexora_transcribe 60 s" "$tool" --asr-models "$work/asr" --diarizer-models "$work/diarizer" \
  --file "$work/speech.wav" --output "$work/document.json"
sed 's/^/  stderr: /' "$work/vexora_transcribe 60 s.err"
/usr/bin/python3 - "$work/document.json" <<'PY'
import json, sys
document = json.load(open(sys.argv[1]))
speakers = {turn["id"] for turn in document["speakers"]}
sizes = sorted({len(vector) for vector in document["embeddings"].values()})
print(f"  document: {len(document['tokens'])} tokens, {len(document['speakers'])} turns of {len(speakers)} "
      f"speakers, {len(document['embeddings'])} embeddings of {sizes} values")
PY
