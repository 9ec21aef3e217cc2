"""Feature-function map: feature name -> function of one window."""
import numpy as np

_FUNCTIONS = {
    "identity": lambda x: x,
}


def mapper(name):
    """Return the function of one window that computes the feature ``name``."""
    try:
        return _FUNCTIONS[name]
    except KeyError:
        raise ValueError("unknown feature function %r" % (name,)) from None


def get_random_featureset(random_state=None):
    """Draw a random bundle of feature names."""
    rng = np.random.default_rng(random_state)
    names = sorted(_FUNCTIONS)
    k = int(rng.integers(1, len(names) + 1))
    return [str(n) for n in rng.choice(names, size=k, replace=False)]
