"""Shared set-up of the Python tests: the `analytic` marker names the tests
that need the exact forces of the analytic method."""


def pytest_configure(config):
    config.addinivalue_line("markers", "analytic: needs the analytic forces")
