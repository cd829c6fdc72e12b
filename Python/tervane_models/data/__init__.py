"""Training and evaluation data made on this machine: a sentence corpus from installed Debian
packages, speech from espeak-ng, and augmentation that imitates a real recording."""
