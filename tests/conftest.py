import errno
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


class LosingFile:
    """A file opened for writing whose close fails, as a full disk's may, after closing the file; its writes
    fail too where `writes_fail`."""

    def __init__(self, file, writes_fail):
        self.file, self.writes_fail = file, writes_fail

    def write(self, data):
        if self.writes_fail:
            raise OSError(errno.EIO, "the write failed")
        return self.file.write(data)

    def close(self):
        self.file.close()
        raise OSError(errno.ENOSPC, "No space left on device")


@pytest.fixture
def losing_files(monkeypatch):
    """Makes every file opened for writing bytes with the built-in open() a LosingFile; set `writes_fail` on
    the returned holder to make their writes fail as well."""
    import builtins

    real_open = builtins.open
    holder = type("Losing", (), {"writes_fail": False, "opened": []})()

    def losing_open(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        if "w" not in mode or "b" not in mode:
            return f
        holder.opened.append(LosingFile(f, holder.writes_fail))
        return holder.opened[-1]

    monkeypatch.setattr(builtins, "open", losing_open)
    return holder


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitizer: a fault here may pass silently in a regular build; the sanitized run "
                   "(.ci/sanitize) reports it")
