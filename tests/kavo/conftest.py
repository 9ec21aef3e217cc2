import pytest

from kavo_cases import seasonal


@pytest.fixture
def series():
    return seasonal(120)
