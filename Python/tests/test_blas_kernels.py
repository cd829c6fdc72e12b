"""The model commands start OpenBLAS with the kernels the CPU runs best."""

import os
import subprocess
import sys
import unittest

from tervane_models.blas_kernels import core_type, cpu_flags

REPORT = """
from tervane_models.blas_kernels import choose_kernels
choose_kernels()
import ctypes, torch
for line in open('/proc/self/maps'):
    if 'openblas' in line:
        library = ctypes.CDLL(line.split()[-1])
        library.openblas_get_corename.restype = ctypes.c_char_p
        print(library.openblas_get_corename().decode())
        break
"""


class Kernels(unittest.TestCase):
    def test_the_family_follows_the_features(self):
        skylake_x = {"avx2", "fma", "avx512f", "avx512dq", "avx512bw", "avx512vl"}
        for flags, family in [(set(), None), ({"avx2"}, None), ({"avx2", "fma"}, "Haswell"),
                              (skylake_x - {"avx512bw"}, "Haswell"), (skylake_x, "SkylakeX"),
                              (skylake_x | {"avx512_bf16"}, "SkylakeX")]:
            self.assertEqual(core_type(flags), family, flags)

    def test_openblas_runs_the_chosen_kernels(self):
        family = core_type(cpu_flags())
        if family is None:
            self.skipTest("no AVX2 here: OpenBLAS keeps its own choice")
        environment = {key: value for key, value in os.environ.items() if key != "OPENBLAS_CORETYPE"}
        result = subprocess.run([sys.executable, "-c", REPORT], env=environment, capture_output=True, text=True,
                                check=True)
        self.assertEqual(result.stdout.strip(), family)


if __name__ == "__main__":
    unittest.main()
