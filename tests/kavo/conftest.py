from korvex_ts_libs.utils.messages.kavo_texts import TEXTS
from korvex_ts_libs.utils.messages.messages import Messages

Messages.register(TEXTS)

import pytest

from kavo_cases import seasonal


@pytest.fixture
def series():
    return seasonal(120)
