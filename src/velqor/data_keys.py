"""The data-set keys that the driver and the report read from the data store,
and the rule that tells a crypto position table from a stock one.

Price tables are keyed by a prefix and a price field: "etl:adj_close" holds the
adjusted closing prices of stocks, "price:收盤價" their raw closing prices (raw
tables are named by the Chinese field names of ``RAW_FIELD_NAMES``), and
"crypto:close" the closing prices of crypto pairs. The native report reads
this module at each use, so the keys are written here only.
"""

#: The asset types of a report, which the native report compares and shows as text.
TW_STOCK = "tw_stock"
CRYPTO = "crypto"

ADJUSTED_PRICES = "etl:adj_"
RAW_PRICES = "price:"
CRYPTO_PRICES = "crypto:"

#: The field name of each raw price table, by price field.
RAW_FIELD_NAMES = {
    "open": "開盤價",
    "close": "收盤價",
    "high": "最高價",
    "low": "最低價",
    "volume": "成交股數",
}

#: The total-return index of the Taiwan market: one column by date.
BENCHMARK = "benchmark_return:發行量加權股價報酬指數"
#: One row per security: stock_id, name, market, category, index.
SECURITY_CATEGORIES = "security_categories"

#: The quote currency whose pairs make a position table "crypto".
CRYPTO_QUOTE = "USDT"


def asset_type(columns):
    """"crypto" when a label of ``columns`` (a pandas Index) holds "USDT", else "tw_stock".

    pandas' string search decides, case-sensitively: a label that is not text
    is not found to lack "USDT", so it makes the table "crypto"; an Index
    without any text label raises pandas' AttributeError.
    """
    return TW_STOCK if (columns.str.find(CRYPTO_QUOTE) == -1).all() else CRYPTO


def price_key(asset_type, field, adjusted=True):
    """The key of the price table of ``field`` for ``asset_type``, None for another asset type.

    Stocks have adjusted prices, or raw ones when ``adjusted`` is false (for the
    five fields of ``RAW_FIELD_NAMES`` only); crypto pairs have one kind, whatever
    ``adjusted`` says. A field that is not text is taken by its ``str()``.
    """
    if asset_type == TW_STOCK:
        if adjusted:
            return ADJUSTED_PRICES + str(field)
        try:
            return RAW_PRICES + RAW_FIELD_NAMES[field]
        except KeyError:
            raise KeyError("no raw price data set for price field %r; accepted fields: %s"
                           % (field, ", ".join(map(repr, RAW_FIELD_NAMES)))) from None
    if asset_type == CRYPTO:
        return CRYPTO_PRICES + str(field)
    return None


def price_fields(asset_type, keys):
    """The price fields of the tables of ``asset_type`` among the data-set ``keys``:
    the fields of the adjusted tables for stocks, of the one kind for crypto pairs."""
    prefix = {TW_STOCK: ADJUSTED_PRICES, CRYPTO: CRYPTO_PRICES}.get(asset_type)
    if prefix is None:
        return []
    return [key[len(prefix):] for key in keys if key.startswith(prefix)]
