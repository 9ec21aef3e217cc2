"""Exceptions of the time-series package."""


class TSErrorWithMessage(Exception):
    """An error of the time-series package that keeps its message.

    Parameters
    ----------
    message : str
        What went wrong.
    """

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class ModelFormatError(TSErrorWithMessage, ValueError):
    """A model blob that is corrupt, truncated or newer than the engine reads."""
