"""A pytest plugin that lets several pytest processes share one test run as a queue of test files.

Each process collects the whole suite, then runs its test files one at a time, costliest first, taking each
file only when it is free for more work: a file is taken, as its first test starts, by creating its mark in the
queue's folder, which exactly one process manages (O_CREAT | O_EXCL), and a file another process took is
passed over; when the file's last test has ended (its teardown included), a second mark says so. So every
collected test runs once, in whichever process was free first, and the processes end together however
their speeds drift apart; a file that a process started and never ended (the process crashed or was killed in
it) is told apart from one that ran, and from one that no process started.

QX_QUEUE_DIR: the folder of marks, shared by the processes (without it, pytest runs as usual);
QX_QUEUE_COSTS: a file of lines "<cost> <test file>" that orders the queue; any other file costs 8;
QX_QUEUE_NAME: this process's name, written into the marks of the files it takes;
QX_QUEUE_PARENT: the process id of the job that started this process: on Linux, this process is killed when
that process ends, however it ends, so that no process outlives the job.
Load with -p shard_queue, with this folder on the module path.

Run as a program, it reports on a run (the test files one a line in FILES):
  python shard_queue.py ran QUEUE_DIR FILES NAME   the files the process NAME started, "(not ended)" after
                                                   those it never ended
  python shard_queue.py check QUEUE_DIR FILES      the files that did not run, or did not end; status 1 if any
"""
import os
import sys

import pytest

DEFAULT_COST = 8
END = ".end"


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


def _mark(folder, test_file):
    return os.path.join(folder, test_file.replace("/", "%"))


def _take(folder, test_file):
    """True where this process is the first to ask for `test_file`; its mark then says the file started."""
    try:
        fd = os.open(_mark(folder, test_file), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    with os.fdopen(fd, "w") as fh:  # who took it, for the log
        fh.write(os.environ.get("QX_QUEUE_NAME", str(os.getpid())))
    return True


def _end(folder, test_file):
    with open(_mark(folder, test_file) + END, "w"):
        pass


def _ended(folder, test_file):
    return os.path.exists(_mark(folder, test_file) + END)


def _end_with_parent():
    """Has the kernel kill this process when the job's process ends (Linux; elsewhere nothing is done)."""
    parent = os.environ.get("QX_QUEUE_PARENT")
    if not parent or not sys.platform.startswith("linux"):
        return
    import ctypes
    import signal

    pr_set_pdeathsig = 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != int(parent):  # the job ended before the request was made
        os._exit(1)


def pytest_configure(config):
    if os.environ.get("QX_QUEUE_DIR"):
        _end_with_parent()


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

    def following():
        """The first test of the next file not known to be taken, or None: the last test of a file is run with
        it as the next test, so that pytest tears down that file's fixtures and keeps the session's. Which
        file it names does not matter (any other file's test asks the same teardown), and it is not taken:
        a file is taken only once this process has ended the one before."""
        for test_file in queue:
            if not os.path.exists(_mark(folder, test_file)):
                return groups[test_file][0]
        return None

    while queue:
        test_file = queue.pop(0)
        if not _take(folder, test_file):
            continue
        items = groups[test_file]
        for i, item in enumerate(items):
            nextitem = items[i + 1] if i + 1 < len(items) else following()
            item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
            if session.shouldfail:
                raise session.Failed(session.shouldfail)
            if session.shouldstop:
                raise session.Interrupted(session.shouldstop)
        _end(folder, test_file)
    return True


def _files(path):
    with open(path) as fh:
        return [line.strip() for line in fh if line.strip()]


def _taker(folder, test_file):
    try:
        with open(_mark(folder, test_file)) as fh:
            return fh.read()
    except FileNotFoundError:
        return None


def ran(folder, files, name):
    """The files that the process `name` started, each marked where it never ended them."""
    return ["%s%s" % (f, "" if _ended(folder, f) else " (not ended)")
            for f in files if _taker(folder, f) == name]


def check(folder, files):
    """A line for every file that did not run, or was started and never ended."""
    lines = []
    for f in files:
        taker = _taker(folder, f)
        if taker is None:
            lines.append("%s: not run (no shard started it)" % f)
        elif not _ended(folder, f):
            lines.append("%s: started by shard %s and never ended (the shard crashed or was stopped in it)"
                         % (f, taker))
    return lines


def main(argv):
    if len(argv) == 4 and argv[0] == "ran":
        print(" ".join(ran(argv[1], _files(argv[2]), argv[3])))
        return 0
    if len(argv) == 3 and argv[0] == "check":
        lines = check(argv[1], _files(argv[2]))
        for line in lines:
            print(line)
        return 1 if lines else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
