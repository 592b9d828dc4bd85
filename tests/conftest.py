import os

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


class HostDescriptors:
    """Files opened as bare descriptors of this process, as a host holds its own files (a log, a socket)."""

    def __init__(self):
        self.opened = []

    def open(self, path):
        fd = os.open(path, os.O_RDONLY)
        self.opened.append((fd, os.fstat(fd)))
        return fd

    def assert_untouched(self):
        """Every descriptor still names its file. One that was closed is not closed again: its number may
        name another file of the process by now."""
        for fd, before in self.opened:
            try:
                now = os.fstat(fd)
            except OSError as e:
                pytest.fail("descriptor %d of the host was closed: %s" % (fd, e))
            assert (now.st_dev, now.st_ino) == (before.st_dev, before.st_ino), "descriptor %d reopened" % fd
            assert os.lseek(fd, 0, os.SEEK_CUR) == 0, "descriptor %d was read" % fd


@pytest.fixture
def host_descriptors():
    held = HostDescriptors()
    yield held
    for fd, _ in held.opened:
        try:
            os.fstat(fd)
        except OSError:
            continue
        os.close(fd)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitizer: a fault here may pass silently in a regular build; the sanitized run "
                   "(.ci/sanitize) reports it")
