"""The sanitizer job's queue of test files (.ci/shard_queue.py), run on a toy suite of two files."""
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

CI = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".ci")
QUEUE = os.path.join(CI, "shard_queue.py")


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("last_test, ran, unfinished", [
    ("pass", ["test_first.py", "test_second.py"], []),
    ("os._exit(3)", ["test_first.py (not ended)"],
     ["test_first.py: started by shard 1 and never ended (the shard crashed or was stopped in it)",
      "test_second.py: not run (no shard started it)"]),
    ("os.abort()", ["test_first.py (not ended)"],
     ["test_first.py: started by shard 1 and never ended (the shard crashed or was stopped in it)",
      "test_second.py: not run (no shard started it)"]),
])
def test_a_shard_that_ends_in_a_file_s_last_test(tmp_path, last_test, ran, unfinished):
    suite, queue = tmp_path / "suite", tmp_path / "queue"
    suite.mkdir()
    queue.mkdir()
    (suite / "test_first.py").write_text("import os\n\ndef test_one():\n    pass\n\n"
                                         "def test_last():\n    %s\n" % last_test)
    (suite / "test_second.py").write_text("def test_other():\n    pass\n")
    (tmp_path / "costs").write_text("20 test_first.py\n10 test_second.py\n")
    env = dict(os.environ, PYTHONPATH=CI, QX_QUEUE_DIR=str(queue), QX_QUEUE_COSTS=str(tmp_path / "costs"),
               QX_QUEUE_NAME="1", QX_QUEUE_PARENT=str(os.getpid()))
    shard = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "shard_queue",
                            "--rootdir", str(suite), str(suite)],
                           cwd=str(suite), env=env, capture_output=True, text=True, preexec_fn=no_core_dump)
    assert (shard.returncode == 0) == (last_test == "pass"), shard.stdout + shard.stderr

    # the shard lists what it collected before it runs a test: the list that the queue is checked against
    assert (queue / "collected").read_text() == "test_first.py\ntest_second.py\n"
    listed = subprocess.run([sys.executable, QUEUE, "ran", str(queue), str(queue / "collected"), "1"],
                            capture_output=True, text=True, check=True)
    assert listed.stdout.split("\n")[0] == " ".join(ran)
    checked = subprocess.run([sys.executable, QUEUE, "check", str(queue), str(queue / "collected")],
                             capture_output=True, text=True)
    assert checked.stdout.splitlines() == unfinished
    assert checked.returncode == (1 if unfinished else 0)  # the job fails on a file not run or not ended


def toy_suite(tmp_path, first, second="def test_other():\n    pass\n"):
    """A toy suite of two test files, the first one costlier, and the queue's folder and environment."""
    suite, queue = tmp_path / "suite", tmp_path / "queue"
    suite.mkdir()
    queue.mkdir()
    (suite / "test_first.py").write_text(first)
    (suite / "test_second.py").write_text(second)
    (tmp_path / "costs").write_text("20 test_first.py\n10 test_second.py\n")
    env = dict(os.environ, PYTHONPATH=CI, QX_QUEUE_DIR=str(queue), QX_QUEUE_COSTS=str(tmp_path / "costs"),
               QX_QUEUE_NAME="1", QX_QUEUE_PARENT=str(os.getpid()), TOY=str(tmp_path))
    shard = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "shard_queue",
             "--rootdir", str(suite), str(suite)]
    return suite, queue, env, shard


def checked(queue):
    """The lines of the queue's check against the files the shard collected, and whether it fails the job."""
    done = subprocess.run([sys.executable, QUEUE, "check", str(queue), str(queue / "collected")],
                          capture_output=True, text=True)
    return done.stdout.splitlines(), done.returncode


FORKS = textwrap.dedent("""
    import os
    import pytest

    WHERE, CHILD = %r, %r


    def fork_here(where):
        if where != WHERE:
            return
        pid = os.fork()
        if pid == 0:
            exec(CHILD)  # a child that ends with os._exit, raises before it, or returns
            return
        with open(os.path.join(os.environ["TOY"], "children"), "a") as fh:
            fh.write("%%d\\n" %% pid)
        os.waitpid(pid, 0)  # its status is not looked at, as a careless test would


    @pytest.fixture
    def forking():
        fork_here("setup")
        yield
        fork_here("teardown")


    def test_forks(forking):
        fork_here("call")


    def test_after():
        pass
    """)

RECORDS_ITS_PROCESS = ("import os\n\ndef test_other():\n"
                       "    with open(os.path.join(os.environ['TOY'], 'ran'), 'a') as fh:\n"
                       "        fh.write('%d\\n' % os.getpid())\n")


@pytest.mark.parametrize("where, child, came_back", [
    pytest.param("call", "raise RuntimeError('the child failed')", True, id="raises in the test"),
    pytest.param("setup", "raise RuntimeError('the child failed')", True, id="raises in a fixture's setup"),
    pytest.param("teardown", "raise RuntimeError('the child failed')", True, id="raises in a fixture's teardown"),
    pytest.param("call", "pass", True, id="returns, its test passing"),
    pytest.param("call", "os._exit(0)", False, id="ends"),
])
def test_a_forked_child_that_comes_back_into_the_queue_fails_the_job(tmp_path, where, child, came_back):
    suite, queue, env, command = toy_suite(tmp_path, FORKS % (where, child), RECORDS_ITS_PROCESS)
    shard = subprocess.Popen(command, cwd=str(suite), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
    out = shard.communicate()[0]
    assert shard.returncode == 0, out  # the shard's own tests pass: only the queue's check tells
    # every file was taken, run and ended by the shard itself, each once; the child took nothing
    assert (tmp_path / "ran").read_text().split() == [str(shard.pid)], out
    listed = subprocess.run([sys.executable, QUEUE, "ran", str(queue), str(queue / "collected"), "1"],
                            capture_output=True, text=True, check=True)
    assert listed.stdout.split("\n")[0] == "test_first.py test_second.py"

    lines, status = checked(queue)
    child_pid = (tmp_path / "children").read_text().split()
    raised = "; it raised RuntimeError: the child failed" if "raise" in child else ""
    assert lines == (["test_first.py::test_forks: a process it forked (pid %s) came back into shard 1's queue "
                      "from the test's %s instead of ending, and was ended there%s" % (child_pid[0], where, raised)]
                     if came_back else [])
    assert status == (1 if came_back else 0)


LEAVES = textwrap.dedent("""
    import os
    import signal
    import subprocess
    import time


    def test_leaves_processes():
        sleep = ["sleep", "%s"]
        left = [subprocess.Popen(sleep).pid,
                subprocess.Popen(sleep, start_new_session=True, env={}).pid,  # out of the session and the job's
                int(subprocess.run(["sh", "-c", '"$@" >/dev/null 2>&1 & echo $!', "sh"] + sleep,  # an orphan
                                   stdout=subprocess.PIPE, text=True).stdout)]
        with open(os.path.join(os.environ["TOY"], "left"), "w") as fh:
            fh.write(" ".join(map(str, left)))
        %s
    """)
SLEEP = "600.25"  # a duration that tells the toy's sleeps apart from other processes


def alive(pid):
    """Whether `pid` is still a sleep of the toy suite (a zombie is not)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as fh:
            cmdline = fh.read()
        with open("/proc/%d/stat" % pid) as fh:
            state = fh.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return cmdline == b"sleep\0" + SLEEP.encode() + b"\0" and state != "Z"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the keeper is the shard's subreaper on Linux")
@pytest.mark.parametrize("ending, status, file_ended", [
    pytest.param("pass", 0, True, id="the shard ends"),
    pytest.param("os.kill(os.getpid(), signal.SIGKILL)", 128 + signal.SIGKILL, False,
                 id="the shard is killed outright"),
    pytest.param("os.kill(int(open('/proc/%d/stat' % os.getppid()).read().rsplit(')', 1)[1].split()[1]), "
                 "signal.SIGKILL); time.sleep(600)", -signal.SIGKILL, False, id="the job is killed outright"),
])
def test_what_a_shard_leaves_running_ends_with_it(tmp_path, ending, status, file_ended):
    suite, queue, env, command = toy_suite(tmp_path, LEAVES % (SLEEP, ending))
    # the job: a shell whose process id the keeper is given; the pipe closes once the job, the keeper and the
    # shard have all ended
    read_end, write_end = os.pipe()
    with open(str(tmp_path / "log"), "w") as log:
        job = subprocess.Popen(["sh", "-c", 'py=$1 queue=$2; shift 2; "$py" "$queue" keep $$ -- "$@"; exit $?',
                                "sh", sys.executable, QUEUE] + command,
                               cwd=str(suite), env=env, pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as pipe:
            pipe.read()
        out = (tmp_path / "log").read_text()
        assert job.wait() == status, out
        left = [int(pid) for pid in (tmp_path / "left").read_text().split()]
        assert len(left) == 3, out
        assert [pid for pid in left if alive(pid)] == [], out
        lines, _ = checked(queue)
        assert lines == ([] if file_ended else [
            "test_first.py: started by shard 1 and never ended (the shard crashed or was stopped in it)",
            "test_second.py: not run (no shard started it)"]), out
    finally:
        job.kill()
        job.wait()
        if (tmp_path / "left").exists():
            for pid in (tmp_path / "left").read_text().split():
                if alive(int(pid)):
                    os.kill(int(pid), signal.SIGKILL)
