"""Shared set-up of the Python tests: the `analytic` marker, skipped while
the library cannot build a calculator with analytic forces."""

import pytest

import tbrelax


def analytic_available() -> bool:
    try:
        tbrelax.Calculator(method="analytic")
    except Exception:
        return False
    return True


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "analytic: needs analytic forces; skipped while the library has none")


def pytest_collection_modifyitems(config, items):
    if analytic_available():
        return
    skip = pytest.mark.skip(reason="no analytic forces in this build: "
                            "Calculator(method='analytic') raises")
    for item in items:
        if "analytic" in item.keywords:
            item.add_marker(skip)
