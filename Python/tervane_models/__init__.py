"""Tervane's model side: architectures, converters, replicas, training and evaluation.

Every module is importable without side effects; the command line lives in `cli`.
"""

__version__ = "0.1.0"
