"""Exports of the project's own trained models as library bundles."""
