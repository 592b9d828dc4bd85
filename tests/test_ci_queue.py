"""The sanitizer job's queue of test files (.ci/shard_queue.py), run on a toy suite of two files."""
import os
import resource
import subprocess
import sys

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
    (tmp_path / "files").write_text("test_first.py\ntest_second.py\n")
    env = dict(os.environ, PYTHONPATH=CI, QX_QUEUE_DIR=str(queue), QX_QUEUE_COSTS=str(tmp_path / "costs"),
               QX_QUEUE_NAME="1", QX_QUEUE_PARENT=str(os.getpid()))
    shard = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "shard_queue",
                            "--rootdir", str(suite), str(suite)],
                           cwd=str(suite), env=env, capture_output=True, text=True, preexec_fn=no_core_dump)
    assert (shard.returncode == 0) == (last_test == "pass"), shard.stdout + shard.stderr

    listed = subprocess.run([sys.executable, QUEUE, "ran", str(queue), str(tmp_path / "files"), "1"],
                            capture_output=True, text=True, check=True)
    assert listed.stdout.split("\n")[0] == " ".join(ran)
    checked = subprocess.run([sys.executable, QUEUE, "check", str(queue), str(tmp_path / "files")],
                             capture_output=True, text=True)
    assert checked.stdout.splitlines() == unfinished
    assert checked.returncode == (1 if unfinished else 0)  # the job fails on a file not run or not ended
