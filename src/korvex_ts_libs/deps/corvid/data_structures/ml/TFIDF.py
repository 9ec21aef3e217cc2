"""Term weights fitted around anchor events."""


class TFIDF:
    """A fitted TF-IDF model of the time-series package.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_tfidf : engine TF-IDF model
        What ``ml.tfidf.TFIDF.fit`` returned.
    """

    def __init__(self, tsc, j_tfidf):
        self._tsc = tsc
        self._j_tfidf = j_tfidf

    def weights(self):
        """Term weights.

        Returns
        -------
        dict
            Term -> weight, for every term of an anchored document, in first-seen order.
        """
        return self._j_tfidf.weights()

    def weight(self, term):
        """The weight of one term.

        Parameters
        ----------
        term : hashable
            A term.

        Returns
        -------
        float
            Its weight, 0.0 for a term found in no anchored document.
        """
        return self._j_tfidf.weight(term)

    def score(self, terms):
        """The summed weight of some terms.

        Parameters
        ----------
        terms : iterable or str
            Terms, each occurrence counted; a text is one term.

        Returns
        -------
        float
            The sum of their weights.
        """
        return self._j_tfidf.score(terms)

    @property
    def documents(self):
        """The number of documents, anchored and background."""
        return self._j_tfidf.documents

    @property
    def anchored_documents(self):
        """The number of documents made around anchors."""
        return self._j_tfidf.anchored_documents

    def __repr__(self):
        return "<TFIDF terms=%d documents=%d>" % (len(self.weights()), self.documents)
