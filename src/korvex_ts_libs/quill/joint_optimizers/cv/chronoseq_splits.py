"""Time-ordered train/test split."""
import numbers

import numpy as np


class TimeSeriesTrainTestSplit:
    """One split of time-ordered rows: the last `n_test_size` rows are the
    test part, every earlier row the training part. Rows are never shuffled.

    Usable wherever scikit-learn takes a splitter (`split`, `get_n_splits`).
    A test size of 0 yields one split with an empty test part.
    """

    def __init__(self, n_test_size=10):
        self.n_test_size = n_test_size

    def __repr__(self):
        return f"{type(self).__name__}(n_test_size={self.n_test_size!r})"

    def get_n_splits(self, X=None, y=None, groups=None):
        return 1

    def _test_size(self, n_rows):
        size = self.n_test_size
        if isinstance(size, bool) or not isinstance(size, numbers.Integral) or size < 0:
            raise ValueError(f"n_test_size must be a non-negative whole number, got {size!r}")
        if size >= n_rows and n_rows > 0:
            raise ValueError(f"n_test_size={size} leaves no training rows out of {n_rows}")
        return int(size)

    def split(self, X, y=None, groups=None):
        """Yield the one pair (train indices, test indices)."""
        n_rows = len(X)
        size = self._test_size(n_rows)
        idx = np.arange(n_rows)
        yield idx[: n_rows - size], idx[n_rows - size:]
