"""A pytest plugin that lets several pytest processes share one test run as a queue of test files.

Each process collects the whole suite, then runs its test files one at a time, costliest first, taking each
file only when it is free for more work: a file is taken, as its first test starts, by creating its mark in the
queue's folder, which exactly one process manages (O_CREAT | O_EXCL), and a file another process took is
passed over; when the file's last test has ended (its teardown included), a second mark says so. So every
collected test runs once, in whichever process was free first, and the processes end together however
their speeds drift apart; a file that a process started and never ended (the process crashed or was killed in
it) is told apart from one that ran, and from one that no process started.

QX_QUEUE_DIR: the folder of marks, shared by the processes (without it, pytest runs as usual); a process that
collected without errors writes the collected test files there, one a line, as "collected";
QX_QUEUE_COSTS: a file of lines "<cost> <test file>" that orders the queue, costliest first; a file it does not
list is taken before all (its cost is unknown, and a costly file left to the end would hold up the run);
QX_QUEUE_NAME: this process's name, written into the marks of the files it takes;
QX_QUEUE_PARENT: the process id of the job that started this process: on Linux, this process is killed when
that process ends, however it ends, so that no process outlives the job.
Load with -p shard_queue, with this folder on the module path.

Only the process that loaded the plugin (its pid at start: the shard) takes, runs and ends files. A process
forked by a test that returns into pytest instead of ending (an exception raised before its os._exit) would
run the rest of the queue where no one reads its results; it is ended at once, as soon as it is back from the
test's setup, call or teardown, with a mark in the queue's folder that fails the job (see check).

Run as a program:
  python shard_queue.py ran QUEUE_DIR FILES NAME   the files the process NAME started, "(not ended)" after
                                                   those it never ended (the test files one a line in FILES)
  python shard_queue.py check QUEUE_DIR FILES      the files that did not run or did not end, and the forked
                                                   processes that came back into the queue; status 1 if any
  python shard_queue.py keep PARENT -- COMMAND...  runs COMMAND (a shard) and ends whatever it leaves running
                                                   (Linux): see keep()
"""
import os
import signal
import sys
import traceback

import pytest

DEFAULT_COST = float("inf")  # of a file the costs do not list
END = ".end"
STRAY = "stray-"  # marks of forked processes that came back into the queue; a test file's mark ends in ".py"
COLLECTED = "collected"  # the collected test files, one a line
STRAY_STATUS = 70

_shard = {}  # "pid": the shard's process id, where the plugin runs a queue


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
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != int(parent):  # the job ended before the request was made
        os._exit(1)


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl(option, value):
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(%d) failed" % option)


def pytest_configure(config):
    if os.environ.get("QX_QUEUE_DIR"):
        _shard["pid"] = os.getpid()
        _end_with_parent()


def _stay_in_shard(nodeid, where, excinfo=None):
    """Ends at once a process that is not the shard, a child forked by a test that got back into pytest, with a
    mark that names the test and what the child raised; the shard goes on."""
    if _shard.get("pid", os.getpid()) == os.getpid():
        return
    try:
        raised = "" if excinfo is None else "".join(traceback.format_exception_only(*excinfo[:2])).strip()
        with open(os.path.join(os.environ["QX_QUEUE_DIR"], STRAY + str(os.getpid())), "w") as fh:
            fh.write("%s\n%s\n%s\n%s" % (os.environ.get("QX_QUEUE_NAME", str(_shard["pid"])), nodeid, where,
                                        raised))
    finally:
        os._exit(STRAY_STATUS)


def _phase(where):
    @pytest.hookimpl(hookwrapper=True)
    def phase(item):
        outcome = yield
        _stay_in_shard(item.nodeid, where, outcome.excinfo)
    return phase


pytest_runtest_setup = _phase("setup")
pytest_runtest_call = _phase("call")
pytest_runtest_teardown = _phase("teardown")


def _list_collected(folder, test_files):
    """Writes the collected test files into the queue's folder (COLLECTED), the list that the queue is checked
    against; every process collects the same, and each replaces the list whole."""
    path = os.path.join(folder, COLLECTED)
    with open("%s.%d" % (path, os.getpid()), "w") as fh:
        fh.write("".join(f + "\n" for f in sorted(test_files)))
    os.replace("%s.%d" % (path, os.getpid()), path)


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
    _list_collected(folder, groups)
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
            _stay_in_shard(item.nodeid, "run")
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
    """A line for every file that did not run, or was started and never ended, and for every forked process
    that came back into the queue."""
    lines = []
    for f in files:
        taker = _taker(folder, f)
        if taker is None:
            lines.append("%s: not run (no shard started it)" % f)
        elif not _ended(folder, f):
            lines.append("%s: started by shard %s and never ended (the shard crashed or was stopped in it)"
                         % (f, taker))
    for mark in sorted(os.listdir(folder)):
        if mark.startswith(STRAY):
            with open(os.path.join(folder, mark)) as fh:
                name, nodeid, where, raised = (fh.read().split("\n", 3) + [""] * 4)[:4]
            lines.append("%s: a process it forked (pid %s) came back into shard %s's queue from the test's %s "
                         "instead of ending, and was ended there%s"
                         % (nodeid, mark[len(STRAY):], name, where,
                            "; it raised " + " ".join(raised.split()) if raised else ""))
    return lines


def _children():
    """Every process's parent, by process id, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as fh:
                stat = fh.read()
        except OSError:  # ended meanwhile
            continue
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    return children


def _end_descendants():
    """Kills every process below this one and reaps them. This process is their subreaper, so one whose parent
    ended is this process's child and still found; one forked while the others are killed is found next time."""
    me = os.getpid()
    while True:
        children = _children()
        below, todo = [], list(children.get(me, []))
        while todo:
            pid = todo.pop()
            below.append(pid)
            todo.extend(children.get(pid, []))
        if not below:
            return
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


class _Stopped(Exception):
    pass


def keep(parent, command):
    """Runs `command` (a shard) as this process's child and returns its exit status (128 + the signal where a
    signal ended it), once every process below this one has been killed too: whatever the shard's tests left
    running (a `sleep`, a pool's workers) ends with the shard, even where the shard is killed outright. This
    process is their subreaper (Linux), so a process whose parent ended stays below it. Stopped by TERM, INT
    or HUP, or by the end of the process `parent` however it ends (PR_SET_PDEATHSIG), it kills them all,
    the shard included, and returns 128 + the signal. Only this process killed outright (SIGKILL) leaves
    the shard's children: the shard ends with it (QX_QUEUE_PARENT), the processes it started do not."""
    running = [True]

    def stop(signum, frame):
        if running[0]:  # once: the killing is under way after that
            running[0] = False
            raise _Stopped(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)
    try:
        _prctl(PR_SET_CHILD_SUBREAPER, 1)
        _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # the parent ended before the request was made
            raise _Stopped(signal.SIGTERM)
        shard = os.posix_spawnp(command[0], command, dict(os.environ, QX_QUEUE_PARENT=str(os.getpid())))
        while True:
            pid, status = os.waitpid(-1, 0)
            if pid == shard:
                break
        running[0] = False
        status = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
    except _Stopped as e:
        running[0] = False
        status = 128 + e.args[0]
    _end_descendants()
    return status


def main(argv):
    if len(argv) == 4 and argv[0] == "ran":
        print(" ".join(ran(argv[1], _files(argv[2]), argv[3])))
        return 0
    if len(argv) >= 4 and argv[0] == "keep" and argv[2] == "--":
        return keep(int(argv[1]), argv[3:])
    if len(argv) == 3 and argv[0] == "check":
        lines = check(argv[1], _files(argv[2]))
        for line in lines:
            print(line)
        return 1 if lines else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
