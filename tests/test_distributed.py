"""lumo.ParallelWrapper on a dask.distributed LocalCluster of worker processes: the answers that come back
against the ones the wrapper gives in this process, types included."""
import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from quarvo_xai import lumo  # noqa: E402
from side_engine_support import data_set, record_items, request_context, snapshot  # noqa: E402

ROWS = [0, 1]


@pytest.fixture(scope="module")
def client():
    # loopback only, no dashboard; one thread per worker, as the engine runs one call at a time in a process
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module", params=["classification", "regression"])
def request_records(request, tmp_path_factory):
    """A factory of the request's packed items (the records of ROWS, then one whose context lacks
    "model_data", so that it fails in the worker) and the wrapper's answers to them in this process."""
    d = data_set(request.param, str(tmp_path_factory.mktemp(request.param)))
    extra_info = request_context(d, snapshot())

    def items():
        # built anew for every run: the driver writes into a record's context
        packed = record_items(d, extra_info, ROWS + [2])
        del packed[-1][5]["model_data"]
        return packed

    sequential = [lumo.ParallelWrapper()(item) for item in items()]
    assert all(isinstance(a, tuple) and len(a) == 4 for a in sequential[:-1]) and sequential[-1] is None
    return items, sequential


def types(answer):
    """The types in an answer: of the importance dict and of each of its values, the text, prediction, score."""
    if answer is None:
        return None
    importance, text, prediction, score = answer
    return type(importance), [(k, type(v)) for k, v in importance.items()], type(text), type(prediction), \
        type(score)


def run_map(client, items):
    return client.gather(client.map(lumo.ParallelWrapper(), items))


def run_executor(client, items):
    with client.get_executor() as executor:
        return list(executor.map(lumo.ParallelWrapper(), items))


@pytest.mark.parametrize("run", [run_map, run_executor])
def test_cluster_answers_as_in_process(client, request_records, run):
    items, sequential = request_records
    answers = run(client, items())
    assert answers == sequential
    # a class label (numpy.bytes_) arrives as plain bytes: distributed's serializer for bytes takes it as a
    # subclass of bytes; every other value keeps its type
    for answer, expected in zip(answers, sequential):
        if expected is not None and isinstance(expected[2], np.bytes_):
            assert type(answer[2]) is bytes
            answer = answer[:2] + (np.bytes_(answer[2]),) + answer[3:]
        assert types(answer) == types(expected)
