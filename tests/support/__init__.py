"""Helpers shared by the tests and bench/: reference models of the engine, the
trade record and the upload, market builders, real HTTPS servers, a headless
browser, and malformed engine inputs. Imported as `support` (tests/ is on the
path: pytest's `pythonpath`, one line in each bench script that uses it)."""
