"""How many cores a command may use.

``torch.set_num_threads`` limits the framework's own thread pool, but on Debian the matrix
products go to OpenBLAS, which keeps a pool of its own sized to the machine. A training run
told to use one core then spreads onto the other and, when something else runs there,
spin-waits against it: an LSTM of width 96 ran 16 times slower beside a second job. Both
pools get the same limit.
"""

from __future__ import annotations

import ctypes

import torch


def use_threads(count: int) -> None:
    torch.set_num_threads(count)
    for name in ("libopenblas.so.0", "libblas.so.3"):
        try:
            library = ctypes.CDLL(name)
        except OSError:
            continue
        setter = getattr(library, "openblas_set_num_threads", None)
        if setter is not None:
            setter(ctypes.c_int(count))
            return
