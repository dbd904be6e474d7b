"""pytest plugin of scripts/dev.sh: stop a run whose `velqor` is not the installed one.

The source folder src/velqor/ holds no compiled modules; a run that imported it
(through PYTHONPATH, say) would test something other than what `pip install .` built.
"""
import os
import sysconfig

import pytest


def pytest_configure(config):
    import velqor

    package_dir = os.path.realpath(os.path.dirname(velqor.__file__))
    installed = {
        os.path.realpath(sysconfig.get_paths()[key]) for key in ("purelib", "platlib")}
    if os.path.dirname(package_dir) not in installed:
        raise pytest.UsageError(
            "velqor was imported from %s, not from this environment's site-packages "
            "(%s): the source folder shadows the installed package"
            % (package_dir, ", ".join(sorted(installed))))
    config.velqor_package_dir = package_dir


def pytest_report_header(config):
    return "velqor: %s" % config.velqor_package_dir
