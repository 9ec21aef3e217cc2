"""Unpickling of bare engine model handles (wrappers have their own `_restore`)."""


def restore(blob):
    """The model handle a blob holds."""
    from korvex_ts_libs.deps.corvid import _engine
    return _engine.restore_model(blob)
