"""The message catalogue: identifier -> text, with positional fill-ins.

Identifiers are ``KORVEXTSLIBS`` (or the older ``KORVEXTS``) followed by four
digits and ``E`` (error) or ``W`` (warning). Each text takes exactly the number
of fill-ins its callers pass, placed with ``{0}``, ``{1}``, ...

The texts of each area live beside this file in ``<area>_texts.py`` (a dict
``TEXTS``); they are merged into the catalogue when it is imported.
"""
import importlib
import pkgutil

_CATALOGUE = {
    # saved-pipeline files
    "KORVEXTSLIBS0001E": "Could not read a pipeline from the file '{0}'.",
    "KORVEXTSLIBS0002E": "The file '{0}' holds no pipeline (None was stored).",
    "KORVEXTSLIBS0003E": "The path '{0}' does not exist or is not a regular file.",
    # window specification and extraction
    "KORVEXTSLIBS0027E": "feature_col_index is None: set the feature column indices.",
    "KORVEXTSLIBS0028E": "target_col_index is None: set the target column indices.",
    "KORVEXTSLIBS0029E": "Too few rows for one window: lookback_win {0} and pred_win {1} "
                         "need more rows than the {2} given.",
    "KORVEXTSLIBS0030E": "The look-back window must be larger than {0}.",
    "KORVEXTSLIBS0031E": "The prediction window must be larger than {0}.",
    "KORVEXTSLIBS0032E": "The number of columns differs from the number seen at fit.",
    "KORVEXTSLIBS0033E": "A look-back window of {0} cannot form windows.",
    "KORVEXTSLIBS0035E": "feature_col_index and target_col_index must hold the same columns "
                         "in the same order.",
    # regressor construction
    "KORVEXTSLIBS0036E": "Unknown regressor type '{0}': use 'AutoRegressor' or 'AutoEnsemble'.",
    "KORVEXTSLIBS0037E": "Unknown search-graph name (dag_granularity).",
    # multi-step accuracy
    "KORVEXTS0072E": "Unknown alignment mode: use 'average' or 'original'.",
}


def _merge_area_texts():
    package = __name__.rpartition(".")[0]
    folder = __file__.rpartition("/")[0]
    for info in pkgutil.iter_modules([folder]):
        if info.name.endswith("_texts"):
            module = importlib.import_module(package + "." + info.name)
            _CATALOGUE.update(module.TEXTS)


_merge_area_texts()


class Messages:
    """Looks message texts up by identifier."""

    @classmethod
    def register(cls, texts):
        """Add or replace catalogue entries (identifier -> text)."""
        _CATALOGUE.update(texts)

    @classmethod
    def get_message(cls, *fill_ins, message_id):
        try:
            text = _CATALOGUE[message_id]
        except KeyError:
            raise ValueError("unknown message identifier %r" % (message_id,)) from None
        return message_id + ": " + text.format(*[str(f) for f in fill_ins])


class AssertionValueError(AssertionError, ValueError):
    """A failed check of a value that the library states as an assertion.

    It is an AssertionError and a ValueError, so callers that catch either keep
    working. The check runs whatever the interpreter's ``-O`` setting.
    """


class AssertionTypeError(AssertionError, TypeError):
    """A failed check of a type that the library states as an assertion.

    It is an AssertionError and a TypeError, so callers that catch either keep
    working. The check runs whatever the interpreter's ``-O`` setting.
    """


class NotARegularFileError(ValueError, OSError):
    """An output path where a device, a FIFO or a socket stands.

    No output is written into such a file or put in its place. It is a ValueError (a refused
    argument) and an OSError (a file that cannot be written), so callers that catch either
    keep working.
    """


class IsAFolderError(ValueError, IsADirectoryError):
    """An output file named by the path of a folder (errno EISDIR).

    It is a ValueError (a refused argument) and an IsADirectoryError, so callers that catch
    either keep working.
    """


class NoSuchFolderError(ValueError, FileNotFoundError):
    """An output in a folder that does not exist (errno ENOENT, or ENOTDIR when a part of the
    path is no folder).

    It is a ValueError (a refused argument) and a FileNotFoundError, so callers that catch
    either keep working.
    """
