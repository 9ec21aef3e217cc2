"""The incident-alert pipeline.

The pipeline's modules import each other, and their helper libraries
(``tflearn``, ``modified_multi_rnn``), by bare module name. Importing this
package puts its own directory at the front of ``sys.path`` once, so those bare
imports resolve here whether the pipeline runs from its directory or from the
installed package. Only this directory is added: the package root is never put
on the path (its subpackages would shadow real packages of the same names).
"""
import os as _os
import sys as _sys

PIPELINE_DIR = _os.path.dirname(_os.path.abspath(__file__))
if PIPELINE_DIR not in _sys.path:
    _sys.path.insert(0, PIPELINE_DIR)
