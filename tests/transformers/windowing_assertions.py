"""Assertions shared by the windowing tests."""
import pytest

from korvex_ts_libs.utils.messages.messages import Messages


def message(message_id, *fill_ins):
    return Messages.get_message(*[str(f) for f in fill_ins], message_id=message_id)


def raises_message(kind, message_id, *fill_ins):
    """pytest.raises for exactly `kind` carrying the catalogue text."""
    class _Ctx:
        def __enter__(self):
            self._cm = pytest.raises(kind)
            self.info = self._cm.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self._cm.__exit__(*exc)
            assert type(self.info.value) is kind
            assert str(self.info.value) == message(message_id, *fill_ins)
            return handled
    return _Ctx()
