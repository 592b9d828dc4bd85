"""The engine lock: which functions run outside it, and the lock kept through modules dropped from
sys.modules, imported again and reloaded."""
import copy
import importlib
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

import quarvo_xai
from quarvo_xai import libquarvoxai
from snapshot_support import rng_state, snapshot
from test_threads import LIMIT, requests  # noqa: F401  (a fixture)

TESTS = os.path.dirname(os.path.abspath(__file__))

# The last paragraph of the docstring of every function bound to run holding the lock.
SERIALISED_NOTE = "Runs holding the engine lock: calls from other threads wait."


# --- the modules and functions of the library ------------------------------------------------------

def init_function_names(path):
    """The names NAME of the PyInit_NAME functions that the shared library at `path` exports (ELF, 64-bit,
    little-endian)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF file"
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for section in sections:
        if section[1] != 11:  # SHT_DYNSYM
            continue
        strtab = sections[section[6]][4]
        for offset in range(section[4], section[4] + section[5], section[9]):
            st_name, _, _, st_shndx = struct.unpack_from("<IBBH", data, offset)
            if st_shndx == 0:  # undefined: imported, not exported
                continue
            name = data[strtab + st_name:data.index(b"\0", strtab + st_name)].decode()
            if name.startswith("PyInit_"):
                names.add(name[len("PyInit_"):])
    return names


def library_modules():
    """Every module of the package, from the init functions of the library: {short name: module}."""
    names = init_function_names(libquarvoxai.__file__) - {"__init__"}
    modules = {}
    for name in sorted(names):
        full = "quarvo_xai" if name == "quarvo_xai" else "quarvo_xai." + name
        modules[name] = importlib.import_module(full)
    return modules


def is_library_function(obj):
    """A function written in the library: a built-in function of one of the package's modules."""
    return isinstance(obj, types.BuiltinFunctionType) and str(getattr(obj, "__module__", "")).startswith("quarvo_xai")


def library_functions():
    """Every function of the library, by "module.name" ("module.Class.method" for methods of its classes)."""
    found = {}
    for module in library_modules().values():
        for value in vars(module).values():
            if is_library_function(value):
                found.setdefault(value.__module__.split(".")[-1] + "." + value.__name__, value)
            elif isinstance(value, type) and value.__module__.startswith("quarvo_xai."):
                for attr, member in vars(value).items():
                    member = getattr(member, "__func__", member)  # methods are wrapped in instancemethod
                    if isinstance(member, types.BuiltinFunctionType):
                        key = "%s.%s.%s" % (value.__module__.split(".")[-1], value.__qualname__, attr)
                        found.setdefault(key, member)
    return found


def is_serialised(fn):
    return (fn.__doc__ or "").endswith(SERIALISED_NOTE)


FUNCTIONS = library_functions()
UNLOCKED = sorted(k for k, fn in FUNCTIONS.items() if not is_serialised(fn))


def test_the_enumeration_finds_the_package_and_both_kinds_of_function():
    # the walk reaches the entries it must judge: module functions, methods of the library's classes, and
    # the functions named in the lock's own faults
    modules = library_modules()
    assert modules["quarvo_xai"] is quarvo_xai and modules["libquarvoxai"] is libquarvoxai
    for key in ["quarvo.qv_explain", "lumo.ParallelWrapper.__call__", "sylo_data_insights.inflate_coverage",
                "lumo_explain.get_explanations_with_multinomial_histograms", "quarvo.get_df", "quarvo.find_delimiter"]:
        assert is_serialised(FUNCTIONS[key]), key
    for key in ["lumo.ParallelWrapper.__init__", "lumo_utils_explain.DotDict.__getattr__", "quarvo.get_extension"]:
        assert not is_serialised(FUNCTIONS[key]), key
    assert all(not is_serialised(fn) for k, fn in FUNCTIONS.items() if k.startswith("libquarvoxai."))


# --- a call outside the lock touches no shared state -------------------------------------------------

class RecordingHolder:
    """Stands in for a module's configuration holder: records every read, then answers as the holder."""

    def __init__(self, module, holder, reads):
        object.__setattr__(self, "_seen", (module, holder, reads))

    def _read(self, what):
        module, holder, reads = object.__getattribute__(self, "_seen")
        reads.append((module, what))
        return holder

    def __getattribute__(self, name):
        return getattr(RecordingHolder._read(self, name), name)

    def __setattr__(self, name, value):
        setattr(RecordingHolder._read(self, "set " + name), name, value)

    def __bool__(self):
        return bool(RecordingHolder._read(self, "__bool__"))

    def __len__(self):
        return len(RecordingHolder._read(self, "__len__"))

    def __iter__(self):
        return iter(RecordingHolder._read(self, "__iter__"))

    def __contains__(self, item):
        return item in RecordingHolder._read(self, "__contains__")

    def __getitem__(self, key):
        return RecordingHolder._read(self, "__getitem__")[key]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Valid arguments for the functions outside the lock: an iris tree and scaler, files to read."""
    folder = tmp_path_factory.mktemp("unlocked")
    iris = load_iris()
    d = types.SimpleNamespace(folder=folder, names=["a", "b", "c", "d"])
    d.X, d.y = iris.data, iris.target
    d.scaler = StandardScaler().fit(d.X)
    d.scaled = d.scaler.transform(d.X)
    d.tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(d.scaled, d.y)
    d.scaler_path = str(folder / "scaler.pkl")
    with open(d.scaler_path, "wb") as f:
        pickle.dump(d.scaler, f)
    d.data_path, d.schema_path = str(folder / "data.tsv"), str(folder / "schema.txt")
    (folder / "data.tsv").write_text("1.5\t2\t1\n0.5\t3\t0\n")
    (folder / "schema.txt").write_text("a\nb\nlabel\n")
    d.frame = pd.DataFrame(d.X, columns=d.names)
    d.config = snapshot()
    return d


def tree_copy(d):
    return copy.deepcopy(d.tree)


def record_path(d, lue):
    return lue.get_decision_information(d.scaled[:1], d.tree, d.names, {}, d.scaler)


def finder_registered_and_removed(lib):
    before = list(sys.meta_path)
    try:
        lib.register_submodule_finder()
    finally:
        sys.meta_path[:] = before


# One row for each function that runs outside the lock: a call with valid arguments. `m` is the module
# of the function, `d` the inputs above.
ROWS = {
    "globals.apply_unidecoding": lambda m, d: m.apply_unidecoding({"a": ["Cr\u00e8me", 1.5]}),
    "globals.config_global_var.__init__": lambda m, d: m.config_global_var(),
    "globals.config_global_var.__getattribute__": lambda m, d: m.config_global_var().EXP_SEP,
    "libquarvoxai.SubmoduleMetaPathFinder.__init__": lambda m, d: m.SubmoduleMetaPathFinder("quarvo_xai."),
    "libquarvoxai.SubmoduleMetaPathFinder.find_module":
        lambda m, d: m.SubmoduleMetaPathFinder("quarvo_xai.").find_module("quarvo_xai.lumo", None),
    "libquarvoxai.SubmoduleMetaPathFinder.find_spec":
        lambda m, d: m.SubmoduleMetaPathFinder("quarvo_xai.").find_spec("quarvo_xai.lumo", None),
    "libquarvoxai.register_submodule_finder": lambda m, d: finder_registered_and_removed(m),
    "lumo.ParallelWrapper.__init__": lambda m, d: m.ParallelWrapper(),
    "lumo_main._get_outer_edges": lambda m, d: m._get_outer_edges(d.X[:, 0], None),
    "lumo_main.numpy_histdd": lambda m, d: m.numpy_histdd(2, (4, 3), d.X[:, :2]),
    "lumo_main.multinomial_histogram": lambda m, d: m.multinomial_histogram(d.frame),
    "lumo_main.penalty_function": lambda m, d: m.penalty_function(d.X[0], d.X[:20], m.DotDict(d.config)),
    "lumo_main.get_df_from_files": lambda m, d: m.get_df_from_files(d.data_path, d.schema_path, "label", True),
    "lumo_main.create_dummy_train_features":
        lambda m, d: m.create_dummy_train_features(pd.DataFrame({"k": ["x", "y"], "v": [1, 2]}), ["k"]),
    "lumo_utils_explain.DotDict.__init__": lambda m, d: m.DotDict(d.config),
    "lumo_utils_explain.DotDict.__getattr__": lambda m, d: m.DotDict(d.config).EXP_SEP,
    "lumo_utils_explain.get_model_dictionary": lambda m, d: m.get_model_dictionary(d.scaler_path),
    "lumo_utils_explain.handle_empty_params_dict": lambda m, d: m.handle_empty_params_dict(None),
    "lumo_utils_explain.prune_index": lambda m, d: m.prune_index(tree_copy(d).tree_, 0),
    "lumo_utils_explain.get_feature_importance": lambda m, d: m.get_feature_importance(d.tree, {"columns": d.names}),
    "lumo_utils_explain.get_explanation_depth":
        lambda m, d: m.get_explanation_depth(d.scaled[0], d.tree, {"columns": d.names}),
    "lumo_utils_explain.get_decision_information": lambda m, d: record_path(d, m),
    "lumo_utils_explain.get_all_tree_paths": lambda m, d: m.get_all_tree_paths(d.tree, d.scaled),
    "lumo_utils_explain.get_local_paths":
        lambda m, d: m.get_local_paths(d.tree, record_path(d, m)[2], [1], d.names, d.scaler.scale_, d.scaler.mean_),
    "lumo_utils_explain.modify_decision_information":
        lambda m, d: m.modify_decision_information(*record_path(d, m)[1::-1], {}),
    "lumo_utils_explain.get_consistent_local_path_dict":
        lambda m, d: m.get_consistent_local_path_dict(d.frame.iloc[0], *record_path(d, m)[1::-1], {}),
    "quarvo.get_extension": lambda m, d: m.get_extension("train.CSV"),
    "quarvo.get_records_list": lambda m, d: m.get_records_list(["1-3", "7"]),
    "sylo_data_insights.calculate_sigmoid": lambda m, d: m.calculate_sigmoid(0.5, 10, d.X[:, 0]),
    "sylo_data_insights.compute_a": lambda m, d: m.compute_a(0.5, 0.995),
    "sylo_data_insights.compute_a_b": lambda m, d: m.compute_a_b(np.array([2, 2, 3, 10])),
    "sylo_data_insights.bridge_scheme_imputation":
        lambda m, d: m.bridge_scheme_imputation(np.array([2, 2, 3, 10]), 7.0, 15.0),
    "sylo_dtree_utils.is_leaf": lambda m, d: m.is_leaf(d.tree.tree_, 1),
    "sylo_dtree_utils.prune_index": lambda m, d: m.prune_index(tree_copy(d).tree_, [0] * d.tree.tree_.node_count),
    "sylo_dtree_utils.prune_duplicate_leaves": lambda m, d: m.prune_duplicate_leaves(tree_copy(d)),
    "sylo_dtree_utils.equal_bin": lambda m, d: m.equal_bin(d.X[:, 0], 3),
    "sylo_dtree_utils.get_distribution": lambda m, d: m.get_distribution(d.tree, d.scaled, d.y),
    "sylo_dtree_utils.rt_pt": lambda m, d: m.rt_pt(m.get_distribution(d.tree, d.scaled, d.y)[0], 1, d.scaled),
    "sylo_dtree_utils.RTt_pt": lambda m, d: m.RTt_pt(*m.get_distribution(d.tree, d.scaled, d.y), 0, d.scaled),
    "sylo_dtree_utils.get_node_depths": lambda m, d: m.get_node_depths(d.tree.tree_),
    "sylo_dtree_utils.print_tree": lambda m, d: m.print_tree(
        tree_copy(d), d.names, d.scaler_path, graph_file=str(d.folder / "tree.dot")),
}


def test_every_row_names_a_function_outside_the_lock():
    # a row whose function was removed or now runs holding the lock is stale
    assert sorted(set(ROWS) - set(UNLOCKED)) == []


@pytest.mark.parametrize("key", UNLOCKED)
def test_a_function_outside_the_lock_touches_no_shared_state(key, inputs, monkeypatch):
    assert key in ROWS, "%s runs outside the engine lock and has no row here: bind it with qx::serialised, " \
                        "or add a row that shows it reads no configuration and draws nothing" % key
    modules = library_modules()
    reads = []
    holders = {}
    for name, module in modules.items():
        holders[name] = RecordingHolder(name, getattr(module, "g", None), reads)
        monkeypatch.setattr(module, "g", holders[name], raising=False)
    del reads[:]  # monkeypatch itself may look at the holders it sets
    np.random.seed(1)
    before = rng_state()
    ROWS[key](modules[key.split(".")[0]], inputs)
    assert rng_state() == before, "%s drew from numpy's global generator" % key
    assert reads == [], "%s read a configuration holder" % key
    assert all(vars(module)["g"] is holders[name] for name, module in modules.items()), \
        "%s replaced a configuration holder" % key


class Drawing:
    """A stand-in for a function of the library that draws once from numpy's global generator."""

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, *args, **kwargs):
        np.random.random_sample()
        return self.inner(*args, **kwargs)


def test_the_check_catches_a_row_that_turns_stateful(inputs, monkeypatch):
    # the same check, on rows made stateful by hand: a configuration read, a draw
    from quarvo_xai import sylo_dtree_utils
    monkeypatch.setattr(sylo_dtree_utils, "g", types.SimpleNamespace(EXP_SEP="&"))
    monkeypatch.setitem(ROWS, "lumo_main.numpy_histdd", lambda m, d: sylo_dtree_utils.g.EXP_SEP)
    with pytest.raises(AssertionError, match="read a configuration holder"):
        test_a_function_outside_the_lock_touches_no_shared_state("lumo_main.numpy_histdd", inputs, monkeypatch)
    monkeypatch.setitem(ROWS, "lumo_main.numpy_histdd", lambda m, d: Drawing(m.numpy_histdd)(2, (4, 3), d.X[:, :2]))
    with pytest.raises(AssertionError, match="drew from numpy's global generator"):
        test_a_function_outside_the_lock_touches_no_shared_state("lumo_main.numpy_histdd", inputs, monkeypatch)


# --- the lock through purges and reloads --------------------------------------------------------------

PURGE = textwrap.dedent("""
    import importlib, os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import thread_support
    from snapshot_support import Narrowed
    case, train, test, model, gated, scaler = sys.argv[2:]
    import quarvo_xai
    from quarvo_xai import quarvo, qv_explain
    quarvo.g = Narrowed(quarvo.g)
    NAMES = sorted(k for k in sys.modules if k == "quarvo_xai" or k.startswith("quarvo_xai."))

    def explain(path, entry=None):
        entry = entry or sys.modules["quarvo_xai"].qv_explain
        return entry(None, "classification", "target", train, test, path, {"record_number": "1", "scaler": scaler})

    def again():
        if case == "purge all":
            for k in [k for k in sys.modules if k.startswith("quarvo_xai")]:
                del sys.modules[k]
            from quarvo_xai import qv_explain
            import quarvo_xai.libquarvoxai  # a new load of the loader module too
        elif case == "purge loader":
            sys.modules.pop("quarvo_xai.libquarvoxai", None)
            from quarvo_xai import qv_explain
            import quarvo_xai.libquarvoxai
        else:
            for name in NAMES:
                importlib.reload(sys.modules[name])
            from quarvo_xai import qv_explain
        return qv_explain

    alone = explain(model)
    print("alone", alone["success"])

    # a thread inside a call (stopped in the model's prediction) while the modules go and come back
    thread_support.reset()
    answers = {}
    inside = threading.Thread(target=lambda: answers.update(inside=explain(gated, qv_explain)))
    inside.start()
    thread_support.ENTERED.wait()
    entry = again()
    waiting = [threading.Thread(target=lambda i=i: answers.update({i: explain(model, entry)})) for i in range(3)]
    for t in waiting:
        t.start()
    for t in waiting:
        t.join(1)
    print("waiting", all(t.is_alive() for t in waiting), len(answers))

    # a child forked meanwhile has a free lock of its own
    pid = os.fork()
    if pid == 0:
        os._exit(0 if explain(model, entry) == alone else 1)
    print("child", os.waitpid(pid, 0)[1] == 0)

    thread_support.RELEASE.set()
    inside.join()
    for t in waiting:
        t.join()
    print("answers", answers == {"inside": alone, 0: alone, 1: alone, 2: alone})
    print("again", explain(model, again()) == alone)
    """)


@pytest.mark.parametrize("case", ["purge all", "purge loader", "reload each"])
def test_the_lock_is_kept_through_purge_and_reload(case, requests, tmp_path):
    import thread_support
    r = requests["classification"]
    with open(r.model, "rb") as f:
        gated = str(tmp_path / "gated.pkl")
        with open(gated, "wb") as g:
            pickle.dump(thread_support.GatedModel(pickle.load(f)), g)
    args = [sys.executable, "-W", "ignore::DeprecationWarning", "-c", PURGE, TESTS, case, r.train, r.test,
            r.model, gated, r.d.scaler_path]
    done = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT * 3)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split("\n") == ["alone True", "waiting True 0", "child True", "answers True", "again True",
                                       ""], done.stdout + done.stderr


PURGE_INSIDE = textwrap.dedent("""
    import pickle, sys
    sys.path.insert(0, sys.argv[1])
    import thread_support
    from snapshot_support import Narrowed
    train, test, model, scaler, purging = sys.argv[2:]
    from quarvo_xai import quarvo, qv_explain
    quarvo.g = Narrowed(quarvo.g)

    def explain(path):
        return qv_explain(None, "classification", "target", train, test, path, {"record_number": "1", "scaler": scaler})

    alone = explain(model)
    with open(model, "rb") as f:
        inner = pickle.load(f)
    with open(purging, "wb") as f:
        pickle.dump(thread_support.PurgingModel(inner), f)
    purged = explain(purging)
    print("success", alone["success"])
    print("same", purged == alone)
    print("keys back", sorted(set(thread_support.PACKAGE_KEYS_BACK)), thread_support.package_keys())
    print("checked during the call", len(thread_support.PREDICTIONS) > 1)
    """)


def test_a_call_keeps_its_modules_when_the_host_drops_them_meanwhile(requests, tmp_path):
    # The model drops every package key from sys.modules at each of its predictions: the call goes on with
    # the modules it holds, imports none of them again and answers as it does alone.
    r = requests["classification"]
    args = [sys.executable, "-W", "ignore::DeprecationWarning", "-c", PURGE_INSIDE, TESTS, r.train, r.test,
            r.model, r.d.scaler_path, str(tmp_path / "purging.pkl")]
    done = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT * 3)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split("\n") == ["success True", "same True", "keys back [] []", "checked during the call True",
                                       ""], done.stdout + done.stderr
