"""Feeding helpers."""
import numpy as np

__all__ = ["feed_dict_builder"]


def _bind(values, placeholders, feed, what):
    if values is None:
        return
    if isinstance(values, dict):
        by_name = {p.name.split(":")[0]: p for p in placeholders}
        for key, value in values.items():
            if isinstance(key, str):
                if key not in by_name:
                    raise KeyError("no %s placeholder named %r" % (what, key))
                key = by_name[key]
            feed[key] = value
        return
    if not isinstance(values, (list, tuple)):
        values = [values]
    if len(values) > len(placeholders):
        raise ValueError("%d %s arrays given for %d placeholders"
                         % (len(values), what, len(placeholders)))
    for placeholder, value in zip(placeholders, values):
        feed[placeholder] = value


def feed_dict_builder(X, Y, net_inputs, net_targets):
    """Map placeholders to arrays for ``session.run``.

    Parameters
    ----------
    X : array, list of arrays, dict or None
        Input arrays: the i-th feeds the i-th input placeholder (fewer arrays
        than placeholders feed the first ones); a dict maps placeholders or
        placeholder names to arrays.
    Y : array, list of arrays, dict or None
        Target arrays, likewise.
    net_inputs, net_targets : list or None
        The placeholders.

    Returns
    -------
    dict
        Placeholder to array.

    Raises
    ------
    ValueError
        More arrays than placeholders.
    """
    feed = {}
    _bind(X, list(net_inputs or []), feed, "input")
    _bind(Y, list(net_targets or []), feed, "target")
    return feed


def n_rows(feed):
    """Number of rows shared by every array of a feed; ValueError when they differ."""
    counts = {len(np.asarray(v)) for v in feed.values()}
    if len(counts) != 1:
        raise ValueError("fed arrays have different numbers of rows: %s" % sorted(counts))
    return counts.pop()
