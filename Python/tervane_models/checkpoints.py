"""Reading published PyTorch checkpoints without their training framework.

The pyannote checkpoints pickle a few of pyannote's own classes (the task description record and
two enums) next to the tensors. ``load_checkpoint`` unpickles them with stand-ins for exactly
those classes and refuses every other global, so a checkpoint cannot run code while it is
read and loading never needs pyannote installed.
"""

from __future__ import annotations

import collections
import copyreg
import hashlib
import io
import pickle
import zipfile
from pathlib import Path
from typing import Any, Dict

import torch

from tervane_models import __version__
from tervane_models.errors import ModelToolError

# The modules and class names of the framework classes the checkpoints pickle.
FRAMEWORK_TASK_MODULE = "pyannote.audio.core.task"


class FrameworkObject:
    """Stands in for a pickled framework class: keeps whatever state the pickle gives it."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    def __setstate__(self, state):
        self.state = state

    def __reduce_ex__(self, protocol):
        # Written back the way a dataclass pickles, under the class's published name.
        return (copyreg.__newobj__, (type(self),), getattr(self, "state", None))


class FrameworkEnum(FrameworkObject):
    """Stands in for a pickled enum member, which pickles as ``Class(value)``."""

    def __init__(self, value=None):
        super().__init__(value)
        self.value = value

    def __reduce_ex__(self, protocol):
        return (type(self), (self.value,))

    def __eq__(self, other):
        return type(self) is type(other) and self.value == other.value

    def __hash__(self):
        return hash((type(self).__name__, self.value))


def _stand_in(base, module: str, name: str):
    return type(name, (base,), {"__module__": module, "__qualname__": name})


Specifications = _stand_in(FrameworkObject, FRAMEWORK_TASK_MODULE, "Specifications")
Problem = _stand_in(FrameworkEnum, FRAMEWORK_TASK_MODULE, "Problem")
Resolution = _stand_in(FrameworkEnum, FRAMEWORK_TASK_MODULE, "Resolution")


def _torch_version():
    try:
        from torch.torch_version import TorchVersion
    except ImportError:  # pragma: no cover - older torch keeps the version as a plain string
        return str
    return TorchVersion


# Every global a checkpoint may name, and what it becomes.
_ALLOWED_GLOBALS = {
    ("collections", "OrderedDict"): collections.OrderedDict,
    ("torch._utils", "_rebuild_tensor_v2"): torch._utils._rebuild_tensor_v2,
    ("torch._utils", "_rebuild_parameter"): torch._utils._rebuild_parameter,
    ("torch", "FloatStorage"): torch.FloatStorage,
    ("torch", "DoubleStorage"): torch.DoubleStorage,
    ("torch", "HalfStorage"): torch.HalfStorage,
    ("torch", "LongStorage"): torch.LongStorage,
    ("torch", "IntStorage"): torch.IntStorage,
    ("torch", "BoolStorage"): torch.BoolStorage,
    ("torch.torch_version", "TorchVersion"): _torch_version(),
    (FRAMEWORK_TASK_MODULE, "Specifications"): Specifications,
    (FRAMEWORK_TASK_MODULE, "Problem"): Problem,
    (FRAMEWORK_TASK_MODULE, "Resolution"): Resolution,
}


class _RestrictedUnpickler(pickle.Unpickler):
    """Resolves only the allowed globals; tensor storages come from the archive's records."""

    def __init__(self, file, archive: zipfile.ZipFile, prefix: str):
        super().__init__(file, encoding="utf-8")
        self.archive = archive
        self.prefix = prefix
        self.storages: Dict[str, Any] = {}

    def find_class(self, module: str, name: str):
        found = _ALLOWED_GLOBALS.get((module, name))
        if found is None:
            raise pickle.UnpicklingError(f"refusing the global {module}.{name}")
        return found

    def persistent_load(self, saved_id):
        if not isinstance(saved_id, tuple) or len(saved_id) != 5 or saved_id[0] != "storage":
            raise pickle.UnpicklingError(f"unknown persistent record {saved_id!r}")
        _, storage_type, key, _location, _count = saved_id
        dtype = getattr(storage_type, "dtype", None)
        if not isinstance(dtype, torch.dtype):
            raise pickle.UnpicklingError(f"unknown storage type {storage_type!r}")
        if key not in self.storages:
            try:
                data = self.archive.read(f"{self.prefix}/data/{key}")
            except KeyError as error:
                raise pickle.UnpicklingError(f"no record for storage {key}") from error
            values = torch.frombuffer(bytearray(data), dtype=dtype) if data else torch.empty(0, dtype=dtype)
            self.storages[key] = values.storage()
        return self.storages[key]


def _read_archive(path: Path) -> Any:
    # torch.load of this torch release ignores a caller's pickle module, so the archive is
    # read here: the pickle record through the restricted unpickler, each storage from its
    # own record.
    with zipfile.ZipFile(path) as archive:
        records = [name for name in archive.namelist() if name.endswith("/data.pkl")]
        if len(records) != 1:
            raise ModelToolError(f"{path}: not a PyTorch checkpoint (no data.pkl record)")
        prefix = records[0][:-len("/data.pkl")]
        byte_order = f"{prefix}/byteorder"
        if byte_order in archive.namelist() and archive.read(byte_order).strip() != b"little":
            raise ModelToolError(f"{path}: big-endian checkpoints are not supported")
        with archive.open(records[0]) as record:
            return _RestrictedUnpickler(io.BytesIO(record.read()), archive, prefix).load()


def load_checkpoint(path: Path) -> Any:
    """The unpickled content of a PyTorch checkpoint file (zip format), tensors on the CPU.

    Fails with ``ModelToolError`` for a missing file, a file that is not a checkpoint, or a
    checkpoint naming any global outside the allowed list.
    """
    path = Path(path)
    if not path.is_file():
        raise ModelToolError(f"{path}: no such file")
    if not zipfile.is_zipfile(path):
        raise ModelToolError(f"{path}: not a PyTorch checkpoint (not a zip archive)")
    try:
        return _read_archive(path)
    except pickle.UnpicklingError as error:
        raise ModelToolError(f"{path}: {error}") from error
    except (EOFError, zipfile.BadZipFile, ValueError, TypeError, AttributeError) as error:
        raise ModelToolError(f"{path}: not a PyTorch checkpoint ({error})") from error


def state_dict_of(checkpoint: Any, path: Path) -> Dict[str, torch.Tensor]:
    """The tensors of a checkpoint that is either a state dict or a dict holding "state_dict"."""
    if isinstance(checkpoint, dict) and isinstance(checkpoint.get("state_dict"), dict):
        checkpoint = checkpoint["state_dict"]
    if not isinstance(checkpoint, dict) or not all(isinstance(v, torch.Tensor) for v in checkpoint.values()):
        raise ModelToolError(f"{path}: holds no state dict")
    return dict(checkpoint)


def framework_class(checkpoint: Any) -> str:
    """The class name of the pyannote model a checkpoint was saved from, or "" when it names none."""
    if not isinstance(checkpoint, dict):
        return ""
    info = checkpoint.get("pyannote.audio")
    if not isinstance(info, dict) or not isinstance(info.get("architecture"), dict):
        return ""
    return str(info["architecture"].get("class", ""))


def load_into(module: torch.nn.Module, tensors: Dict[str, torch.Tensor], path: Path) -> None:
    """Loads ``tensors`` (already renamed to the module's names) with every name and shape checked,
    naming the first that does not fit."""
    expected = module.state_dict()
    for name in expected:
        if name not in tensors:
            raise ModelToolError(f"{path}: missing tensor {name}")
    for name, tensor in tensors.items():
        if name not in expected:
            raise ModelToolError(f"{path}: unexpected tensor {name}")
        if tuple(tensor.shape) != tuple(expected[name].shape):
            raise ModelToolError(f"{path}: tensor {name} has shape {list(tensor.shape)}, "
                                 f"expected {list(expected[name].shape)}")
    module.load_state_dict({name: tensor.to(expected[name].dtype) for name, tensor in tensors.items()}, strict=True)


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def source_metadata(*paths: Path) -> Dict[str, str]:
    """Manifest metadata naming the files a bundle was converted from."""
    metadata = {"converter": f"tervane-models {__version__}"}
    for index, path in enumerate(paths):
        suffix = "" if len(paths) == 1 else str(index + 1)
        metadata[f"sourceFile{suffix}"] = Path(path).name
        metadata[f"sourceSha256{suffix}"] = sha256_of(Path(path))
    return metadata
