"""The form that ``Report.upload`` posts and the report service takes: its path,
its four fields in the order they are sent, and the collection of a report.

Both ends read them here: the native report at each upload, the service and its
command line at import. A module of its own, not ``data_keys``: these name a
wire exchange, not data sets of the store.
"""

#: The path that the upload posts to.
WRITE_PATH = "/write_database"

#: The form's fields, in the order they are sent.
FIELDS = ("data", "api_token", "collection", "document_id")

#: The collection that a report is stored in.
COLLECTION = "strategies"


def write_url(host):
    """The upload's URL on ``host`` (``host`` or ``host:port``)."""
    return "https://" + host + WRITE_PATH


def report_form(document_text, api_token, document_id):
    """The form of one report upload: a dict of the four fields, in order."""
    return dict(zip(FIELDS, (document_text, api_token, COLLECTION, document_id)))
