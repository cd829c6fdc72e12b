"""``tervane-models export asr CHECKPOINT OUTDIR``: the trained small recognition model as the
library's four recognition bundles and ``parakeet_vocab.json``."""

from __future__ import annotations

from pathlib import Path

from tervane_models.export.small_asr import PRECISIONS, export
from tervane_models.training.asr import load_checkpoint, model_from_checkpoint


def run(args) -> None:
    checkpoint = load_checkpoint(Path(args.checkpoint))
    model, tokenizer = model_from_checkpoint(checkpoint)
    state = checkpoint.get("state", {})
    metadata = {"training_step": str(state.get("step", 0)),
                "training_minutes": f"{state.get('train_minutes', 0.0):.1f}",
                "training_audio_hours": f"{state.get('audio_seconds', 0.0) / 3600.0:.2f}"}
    written = export(model, tokenizer, Path(args.outdir), metadata, args.decoding, args.precision)
    size = sum(f.stat().st_size for path in written for f in ([path] if path.is_file() else path.rglob("*"))
               if f.is_file())
    print(f"exported step {metadata['training_step']} to {args.outdir} ({size / 1e6:.1f} MB)")


def register(subparsers) -> None:
    parser = subparsers.add_parser("asr", help="export the small recognition model")
    parser.add_argument("checkpoint", help="a training checkpoint (Training/asr/latest.pt)")
    parser.add_argument("outdir", help="folder for the bundles, e.g. Resources/models/asr")
    parser.add_argument("--decoding", choices=("transducer", "ctc"), default="transducer",
                        help="transducer: the joint network decides; ctc: the encoder decodes its CTC head and "
                             "the joint replays it")
    parser.add_argument("--precision", choices=PRECISIONS, default="float16-weights",
                        help="float16-weights: half the size, float32 compute; bfloat16: the encoder's linear "
                             "layers compute in bfloat16 (default: float16-weights)")
    parser.set_defaults(func=run)
