"""A pytest plugin that lets several pytest processes share one test run as a queue of test files.

Each process collects the whole suite, then runs its test files one at a time, costliest first, taking each
file only when it is free for more work: a file is taken by creating its mark in the queue's folder, which
exactly one process manages (O_CREAT | O_EXCL), and a file another process took is passed over. So every
collected test runs once, in whichever process was free first, and the processes end together however
their speeds drift apart.

QX_QUEUE_DIR: the folder of marks, shared by the processes (without it, pytest runs as usual);
QX_QUEUE_COSTS: a file of lines "<cost> <test file>" that orders the queue; any other file costs 8;
QX_QUEUE_NAME: this process's name, written into the marks of the files it takes.
Load with -p shard_queue, with this folder on the module path.
"""
import os

import pytest

DEFAULT_COST = 8


def _costs():
    path = os.environ.get("QX_QUEUE_COSTS")
    costs = {}
    if path:
        with open(path) as fh:
            for line in fh:
                fields = line.split()
                if len(fields) == 2:
                    costs[fields[1]] = float(fields[0])
    return costs


def _take(folder, test_file):
    """True where this process is the first to ask for `test_file`."""
    mark = os.path.join(folder, test_file.replace("/", "%"))
    try:
        fd = os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    with os.fdopen(fd, "w") as fh:  # who took it, for the log
        fh.write(os.environ.get("QX_QUEUE_NAME", str(os.getpid())))
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    folder = os.environ.get("QX_QUEUE_DIR")
    if not folder or session.config.option.collectonly:
        return None  # pytest's own loop
    if session.testsfailed and not session.config.option.continue_on_collection_errors:
        raise session.Interrupted("%d error%s during collection" % (session.testsfailed,
                                                                   "s" if session.testsfailed != 1 else ""))
    groups = {}
    for item in session.items:
        groups.setdefault(item.nodeid.split("::")[0], []).append(item)
    costs = _costs()
    queue = sorted(groups, key=lambda f: (-costs.get(f, DEFAULT_COST), f))

    def next_group():
        while queue:
            test_file = queue.pop(0)
            if _take(folder, test_file):
                return groups[test_file]
        return None

    current = next_group()
    while current:
        following = None
        for i, item in enumerate(current):
            if i + 1 < len(current):
                nextitem = current[i + 1]
            else:
                # the next file is taken before this one's last test runs, so that fixtures are torn down as
                # pytest's own loop tears them down
                following = next_group()
                nextitem = following[0] if following else None
            item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
            if session.shouldfail:
                raise session.Failed(session.shouldfail)
            if session.shouldstop:
                raise session.Interrupted(session.shouldstop)
        current = following
    return True
