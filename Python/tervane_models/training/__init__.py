"""Training loops of the project's own models."""
