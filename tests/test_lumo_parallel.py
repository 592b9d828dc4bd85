"""Worker entries of lumo_main and lumo.ParallelWrapper: argument layouts, results, failures, pickling."""
import importlib
import pickle

import numpy as np
import pandas as pd
import pytest

from quarvo_xai import lumo, lumo_main, lumo_utils_explain


@pytest.mark.parametrize("module, name", [
    ("quarvo_xai.lumo_main", "get_parallel_error"),
    ("quarvo_xai.lumo_main", "get_parallel_explanations_pool"),
    ("quarvo_xai.lumo_main", "get_parallel_explanations"),
    ("quarvo_xai.lumo_utils_explain", "predict_results_from_service"),
    ("quarvo_xai.lumo", "ParallelWrapper"),
    ("quarvo_xai.lumo", "get_parallel_explanations_pool"),
])
def test_pickles_by_qualified_name(module, name):
    obj = getattr(importlib.import_module(module), name)
    assert (obj.__module__, obj.__qualname__) == (module if name != "get_parallel_explanations_pool"
                                                  else "quarvo_xai.lumo_main", name)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(obj, protocol)
        assert name.encode() in data
        assert pickle.loads(data) is obj


def test_wrapper_instance_pickles():
    w = lumo.ParallelWrapper()
    copy = pickle.loads(pickle.dumps(w))
    assert type(copy) is lumo.ParallelWrapper and vars(copy) == {"dummy": 0}


class Recorder:
    def __init__(self, result=("fid", "text", "pred", "80%"), error=None):
        self.calls = []
        self.result = result
        self.error = error

    def __call__(self, *args):
        self.calls.append(args)
        if self.error:
            raise self.error
        return self.result


@pytest.fixture
def driver(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(lumo_main, "get_lumo_explanations", rec, raising=False)
    return rec


def error_args():
    names = ["train", "outcome", "point", {"random_train_data": "rtd", "scaler": None}, "mode", {"g": {}},
             lumo_utils_explain.predict_results_from_service, "raw", "bbox", "n1", "n2", "n1o", "n2o", "cov",
             {"training_data_propotion": 0.2, "other": 1}]
    return tuple(names)


def test_get_parallel_error(monkeypatch):
    step = Recorder(result=(0.5, "rtd", 0.11, 0.7, None, None))
    monkeypatch.setattr(lumo_main, "find_min_error", step, raising=False)
    args = error_args()
    retlist = [None, None, None]
    assert lumo_main.get_parallel_error(2, 0.11, args, retlist) is None
    assert retlist == [None, None, step.result]
    # the proportion lands in the dictionary that args carries; the step gets shallow copies of it and of
    # model_data, every other argument as it stands
    assert args[14] == {"training_data_propotion": 0.11, "other": 1}
    (called,) = step.calls
    assert called[3] == args[3] and called[3] is not args[3]
    assert called[14] == args[14] and called[14] is not args[14]
    assert all(called[i] is args[i] for i in range(15) if i not in (3, 14))


def test_get_parallel_error_failures(monkeypatch):
    monkeypatch.setattr(lumo_main, "find_min_error", Recorder(error=KeyError("N1_data")), raising=False)
    retlist = ["old"]
    with pytest.raises(KeyError):
        lumo_main.get_parallel_error(0, 0.1, error_args(), retlist)
    assert retlist == ["old"]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 15, got 14\)"):
        lumo_main.get_parallel_error(0, 0.1, error_args()[:14], retlist)


def test_get_parallel_explanations_pool(driver, capfd):
    args = ("train", "y", "classification", "point", "raw", {"g": {}})
    assert lumo_main.get_parallel_explanations_pool(args) == driver.result
    assert driver.calls == [args]
    driver.error = KeyError("model_data")
    assert lumo_main.get_parallel_explanations_pool(args) is None
    assert "KeyError: 'model_data'" in capfd.readouterr().err
    # a wrong number of items is not the driver's failure: it raises
    with pytest.raises(ValueError, match="expected 6, got 5"):
        lumo_main.get_parallel_explanations_pool(args[:5])
    assert capfd.readouterr().err == ""


def test_get_parallel_explanations_pool_library_error_prints_a_stack_trace(monkeypatch, capfd):
    # a driver failing in library code alone (no Python frame of its own) still gets a stack trace
    monkeypatch.setattr(lumo_main, "get_lumo_explanations", int, raising=False)
    assert lumo_main.get_parallel_explanations_pool((1, 2, 3, 4, 5, 6)) is None
    err = capfd.readouterr().err
    assert err.startswith("Traceback (most recent call last):") and "test_lumo_parallel.py" in err
    # the interpreter's own text, which 3.13 changed ("int() takes at most 2 arguments (6 given)" before)
    with pytest.raises(TypeError) as expected:
        int(1, 2, 3, 4, 5, 6)
    assert err.rstrip().splitlines()[-1] == "TypeError: %s" % expected.value


def test_get_parallel_explanations(driver):
    matrix = np.arange(12.0).reshape(3, 4)
    raw = pd.DataFrame({"a": ["r0", "r1", "r2"]})
    preds = [b"p0", b"p1", b"p2"]
    extra = {"g": {"TEST_PT_PRED": "test_pt_pred"}}
    retlist = [None, None, None]
    args = ("uid", "did", "mid", "train", "y", "classification", matrix, preds, raw, extra)
    assert lumo_main.get_parallel_explanations(1, None, args, retlist) is None
    assert retlist == [None, driver.result, None]
    (called,) = driver.calls
    # matrix row rec_num, raw record rec_num - 1, the prediction held under rec_num
    assert called[:3] == ("train", "y", "classification")
    np.testing.assert_array_equal(called[3], matrix[1].reshape(1, -1))
    assert called[4].tolist() == ["r0"]
    assert called[5] is extra and extra["test_pt_pred"] == b"p1"
    with pytest.raises(ValueError, match="expected 10, got 9"):
        lumo_main.get_parallel_explanations(1, None, args[:9], retlist)


def test_parallel_wrapper(monkeypatch, capfd):
    pool = Recorder()
    monkeypatch.setattr(lumo, "get_parallel_explanations_pool", pool)
    w = lumo.ParallelWrapper()
    assert w.dummy == 0
    assert w(("item",)) == pool.result and pool.calls == [(("item",),)]
    monkeypatch.undo()
    with pytest.raises(ValueError, match="too many values to unpack"):
        w(tuple(range(7)))
    with pytest.raises(TypeError):
        lumo.ParallelWrapper(1)


# --- with the engine, in worker processes -----------------------------------------------------------------
def test_process_pool_answers_as_the_calling_process(tmp_path):
    import concurrent.futures
    import multiprocessing

    from side_engine_support import data_set, record_items, request_context, snapshot

    d = data_set("classification", str(tmp_path))
    extra_info = request_context(d, snapshot())
    rows = [0, 1, 3]
    sequential = [lumo.ParallelWrapper()(item) for item in record_items(d, extra_info, rows)]
    assert all(isinstance(answer, tuple) and len(answer) == 4 for answer in sequential)

    # fresh interpreters: the wrapper, the worker entry and the arguments travel by pickle
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        pooled = list(pool.map(lumo.ParallelWrapper(), record_items(d, extra_info, rows)))
        direct = pool.submit(lumo_main.get_parallel_explanations_pool, record_items(d, extra_info, [3])[0]).result()
    assert pooled == sequential
    assert direct == sequential[2]
