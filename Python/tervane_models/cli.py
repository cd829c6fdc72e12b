"""The command line: ``tervane-models <command> <model> ...``.

Each command module registers its own sub-commands through ``register(subparsers)`` and sets
``func`` on the parser it adds; a ``ModelToolError`` becomes one line on standard error and
status 1, never a traceback.
"""

from __future__ import annotations

import argparse
import importlib
import sys

from tervane_models import __version__
from tervane_models.errors import ModelToolError

# (command, help, modules that add its sub-commands). A module that is not there yet is
# simply not offered.
_COMMANDS = (
    ("convert", "convert a published checkpoint into model bundles",
     ("tervane_models.convert.parakeet", "tervane_models.convert.segmentation",
      "tervane_models.convert.embedding", "tervane_models.convert.plda",
      "tervane_models.convert.community1", "tervane_models.convert.silero")),
    ("replica", "write a random-weight checkpoint in a published layout",
     ("tervane_models.replica.parakeet", "tervane_models.replica.diarization")),
    ("data", "generate training and evaluation data",
     ("tervane_models.data.commands", "tervane_models.data.diarization_commands")),
    ("train", "train the project's own models",
     ("tervane_models.training.commands", "tervane_models.training.diarization_commands")),
    ("evaluate", "evaluate models",
     ("tervane_models.evaluation.commands",)),
    ("export", "export the project's own models as bundles",
     ("tervane_models.export.commands", "tervane_models.export.diarization_commands")),
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tervane-models", description=__doc__)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for name, help_text, modules in _COMMANDS:
        available = []
        for module_name in modules:
            try:
                available.append(importlib.import_module(module_name))
            except ModuleNotFoundError as error:
                if error.name is None or not module_name.startswith(error.name):
                    raise
        if not available:
            continue
        command = commands.add_parser(name, help=help_text)
        models = command.add_subparsers(dest="model", metavar="MODEL")
        models.required = True
        for module in available:
            module.register(models)
    return parser


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        args.func(args)
    except ModelToolError as error:
        print(f"tervane-models: {error}", file=sys.stderr)
        return 1
    except FileNotFoundError as error:
        print(f"tervane-models: {error.strerror}: {error.filename}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
