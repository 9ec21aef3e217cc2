"""A stand-in for the time-series package's factories, recording every build."""
import types


class FakeModel:
    def __init__(self, name, kwargs, initialized=True, fail=None, value=1.0):
        self.name, self.kwargs = name, kwargs
        self.initialized, self.fail, self.value = initialized, fail, value
        self.updates, self.resets = [], 0
        self.last_time_updated, self.average_interval = -1, -1.0

    def update_model(self, *args):
        self.updates.append(args)
        if self.fail is not None:
            raise self.fail
        ticks = args[0]
        if isinstance(ticks, list) and ticks and isinstance(ticks[0], int):
            self.last_time_updated = ticks[-1]
            self.average_interval = 1.0

    def is_initialized(self):
        return self.initialized

    def forecast_at(self, tick):
        return self.value

    def forecast_ahead(self, steps, row):
        return float(steps)

    def reset_model(self):
        self.resets += 1


def fake_corvid(make=None):
    """A package whose factories return FakeModel objects; `make(name, kwargs)`
    may return a model or raise. `builds` lists (factory, kwargs) in call order."""
    builds = []

    def factory(name):
        def build(*args, **kwargs):
            builds.append((name, kwargs))
            if make is not None:
                return make(name, kwargs)
            return FakeModel(name, kwargs)
        return build

    names = ["hws", "arima", "arma", "bats", "auto", "arimax", "arimax_palr", "arimax_rsar",
             "arimax_rar", "arimax_dmlr"]
    forecasters = types.SimpleNamespace(**{n: factory(n) for n in names})
    return types.SimpleNamespace(forecasters=forecasters), builds
