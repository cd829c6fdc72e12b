"""Which OpenBLAS kernels this CPU runs best.

OpenBLAS picks its kernels by CPU model when it loads, and a model it does not know (a newer
Xeon, or one a virtual machine names plainly "Intel Xeon Processor") gets its generic SSE3
kernels, "Prescott": about five times slower on a product that fits in cache. The variable
OPENBLAS_CORETYPE, read as OpenBLAS loads (with torch), names the family instead. The library's
programs choose the same way (`Sources/Tervane/Platform/BlasKernels.hpp`).
"""

from __future__ import annotations

import os
from typing import Iterable, Optional


def core_type(flags: Iterable[str]) -> Optional[str]:
    """The best OpenBLAS kernel family for these /proc/cpuinfo flags, or None."""
    flags = set(flags)
    if {"avx512f", "avx512dq", "avx512bw", "avx512vl"} <= flags:
        return "SkylakeX"  # newer families add bfloat16 products, which torch does not take from the BLAS
    if {"avx2", "fma"} <= flags:
        return "Haswell"
    return None


def cpu_flags() -> set:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def choose_kernels() -> None:
    """Sets OPENBLAS_CORETYPE for this process unless it is set; only has an effect before
    torch (and with it OpenBLAS) is imported."""
    family = core_type(cpu_flags())
    if family is not None:
        os.environ.setdefault("OPENBLAS_CORETYPE", family)
