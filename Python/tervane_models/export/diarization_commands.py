"""``tervane-models export diarization CHECKPOINT OUTDIR``: the trained small diarization models
as a complete ``--diarizer-models`` folder (offline and online bundles, PLDA estimated from the
training speakers)."""

from __future__ import annotations

from pathlib import Path

from tervane_models.convert.precision import add_precision_argument
from tervane_models.data import conversations
from tervane_models.errors import ModelToolError


def run(args) -> None:
    from tervane_models.export.diarization import export
    from tervane_models.training.diarization import load_checkpoint, models_from_checkpoint

    record = load_checkpoint(Path(args.checkpoint))
    segmentation, resnet = models_from_checkpoint(record)
    bank = conversations.UtteranceBank(Path(args.bank))
    speakers = [name for name in record["speakers"] if bank.path(name).exists()]
    if len(speakers) != len(record["speakers"]):
        raise ModelToolError(f"the bank in {bank.directory} lacks speakers the models were trained on")
    state = record.get("state", {})
    metadata = {"training_step": str(state.get("step", 0)),
                "training_minutes": f"{state.get('train_minutes', 0.0):.1f}",
                "training_speakers": str(len(speakers))}
    if args.clustering_threshold is not None:
        if not 0.0 < args.clustering_threshold <= 2.0 ** 0.5:
            raise ModelToolError("--clustering-threshold must lie in (0, sqrt(2)]")
        metadata["clusteringThreshold"] = repr(args.clustering_threshold)
    written = export(segmentation, resnet, bank, speakers, Path(args.outdir), metadata, args.plda_per_speaker,
                     precision=args.precision)
    size = sum(f.stat().st_size for path in written for f in ([path] if path.is_file() else path.rglob("*"))
               if f.is_file())
    print(f"exported step {metadata['training_step']} to {args.outdir} ({size / 1e6:.1f} MB)")


def register(subparsers) -> None:
    parser = subparsers.add_parser("diarization", help="export the small diarization models and their PLDA")
    parser.add_argument("checkpoint", help="a training checkpoint (Training/diarization/latest.pt)")
    parser.add_argument("outdir", help="folder for the bundles, e.g. Resources/models/diarization")
    parser.add_argument("--bank", default="/work/cache/diar-data/bank", help="the training speakers' utterances")
    parser.add_argument("--plda-per-speaker", type=int, default=6, help="10 s windows per speaker for the PLDA")
    parser.add_argument("--clustering-threshold", type=float,
                        help="the clustering threshold these embeddings want, recorded in the bundles' metadata "
                             "(the tools use it in place of the public models' 0.7045655); choose it on "
                             "conversations of the development speakers (data conversations set DIR --speakers dev), "
                             "never the held-out ones")
    add_precision_argument(parser, default="float16-weights")
    parser.set_defaults(func=run)
