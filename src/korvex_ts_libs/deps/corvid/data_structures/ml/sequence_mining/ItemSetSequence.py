"""A sequence of item sets, to be matched against series of observations."""


class ItemSetSequence:
    """An item-set sequence of the time-series package.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_itemset_sequence : engine item-set sequence
        From ``ml.sequence_mining.containers.ItemSetSequence(itemsets)``.
    """

    def __init__(self, tsc, j_itemset_sequence):
        self._tsc = tsc
        self._j_itemset_sequence = j_itemset_sequence

    def itemsets(self):
        """The item sets, each a tuple of distinct items in first-seen order."""
        return list(self._j_itemset_sequence.itemsets())

    def __len__(self):
        return len(self._j_itemset_sequence)

    def __repr__(self):
        return "<ItemSetSequence %r>" % (self.itemsets(),)


def itemset_sequence(itemsets):
    """Build an item-set sequence in the process context.

    Parameters
    ----------
    itemsets : iterable
        Item sets in order; each a list, tuple or set of hashable items, or one item.

    Returns
    -------
    ItemSetSequence
    """
    from korvex_ts_libs.deps.corvid.data_structures.context import get_or_create
    tsc = get_or_create()
    handle = tsc.packages.chronoseq.ml.sequence_mining.containers.ItemSetSequence(itemsets)
    return ItemSetSequence(tsc, handle)
