import sys

from tervane_models.cli import main

sys.exit(main())
