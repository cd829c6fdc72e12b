"""The one error type the command line turns into a message instead of a traceback."""


class ModelToolError(Exception):
    """A failure the user can act on: a missing file, a checkpoint of another model, a shape
    that does not fit. The message is printed as it stands."""
