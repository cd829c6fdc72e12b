import sys

from tervane_models.blas_kernels import choose_kernels

choose_kernels()  # before torch loads OpenBLAS

from tervane_models.cli import main  # noqa: E402

sys.exit(main())
