import numpy as np
import pytest


@pytest.fixture(autouse=True)
def _seed_global_generator():
    """Every test starts from the same state of numpy's global generator."""
    np.random.seed(0)
    yield


@pytest.fixture
def narrow(monkeypatch):
    """Requests made through qv_explain use the configuration with the proportion search cut to three steps."""
    from quarvo_xai import quarvo
    from snapshot_support import Narrowed

    monkeypatch.setattr(quarvo, "g", Narrowed(quarvo.g))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitizer: a fault here may pass silently in a regular build; the sanitized run "
                   "(.ci/sanitize) reports it")
