"""Small shared helpers of the package."""
import logging

#: The package logger; applications configure handlers and levels.
logger = logging.getLogger("velqor")
logger.addHandler(logging.NullHandler())
