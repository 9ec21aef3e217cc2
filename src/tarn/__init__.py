"""Operator composition: operators made from an implementation class and a
combined JSON schema, checked against that schema, composed with ``>>`` and
exported to scikit-learn pipelines.

``tarn.operators`` makes and composes operators, ``tarn.schemas`` checks
values against schemas, ``tarn.docstrings`` writes an operator's documentation
from its schema.
"""
