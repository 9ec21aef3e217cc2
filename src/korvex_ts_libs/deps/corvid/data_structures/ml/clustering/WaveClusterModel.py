"""A shape-based clustering of the series of a multi-series."""


class WaveClusterModel:
    """A fitted k-Shape clustering of the time-series package.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_model : engine k-Shape model
        What ``ml.clustering.k_shape.WaveCluster.run`` or ``explore`` returned.
    """

    def __init__(self, tsc, j_model):
        self._tsc = tsc
        self._j_model = j_model

    @property
    def k(self):
        """The number of clusters."""
        return self._j_model.k

    @property
    def keys(self):
        """The keys of the clustered series, in the order of `labels`."""
        return self._j_model.keys

    @property
    def labels(self):
        """The cluster of each series (int64 array, in the order of `keys`)."""
        return self._j_model.labels

    @property
    def centroids(self):
        """The z-normalised cluster centroids (k x series length)."""
        return self._j_model.centroids

    @property
    def inertia(self):
        """The sum of squared shape distances of the series to their centroids."""
        return self._j_model.inertia

    @property
    def scores(self):
        """Mean silhouette by number of clusters (from an exploration; empty otherwise)."""
        return self._j_model.scores

    def labels_by_key(self):
        """The cluster of each series by key.

        Returns
        -------
        dict
            Key -> cluster.
        """
        return dict(zip(self.keys, self.labels.tolist()))

    def predict(self, series):
        """The cluster whose centroid is nearest in shape.

        Parameters
        ----------
        series : TimeSeries or sequence of float
            A series of the clustered series' length.

        Returns
        -------
        int
            The cluster.
        """
        return self._j_model.predict(series)

    def __repr__(self):
        return "<WaveClusterModel k=%d series=%d>" % (self.k, len(self.keys))
