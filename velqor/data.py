"""Market data by data-set key (placeholder until the local store lands)."""


def get(key):
    raise KeyError(key)


class _StockNameCache:
    def __init__(self):
        self._names = {}

    def get_stock_names(self):
        return self._names

    def cache_stock_names(self, names):
        self._names = dict(names)


cs = _StockNameCache()
