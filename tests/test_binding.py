"""Bound functions take arguments exactly as a Python function of the same signature would."""
import importlib
import inspect
import pydoc
import re
import types

import pytest

MODULES = ["libquarvoxai", "globals", "global_var", "transparency_api", "sylo_dtree_utils",
           "sylo_data_insights", "lumo_utils_explain", "lumo_explain", "lumo_main", "lumo", "quarvo"]


def bound_functions():
    for name in MODULES:
        mod = importlib.import_module("quarvo_xai." + name)
        for attr, value in sorted(vars(mod).items()):
            if isinstance(value, types.BuiltinFunctionType) and getattr(value, "__module__", None) is not None:
                yield pytest.param(value, id=name + "." + attr)


def python_twin(fn):
    """A plain Python function with the same name and signature as `fn`."""
    sig = inspect.signature(fn)
    params = ", ".join(p.name + ("" if p.default is p.empty else "=__d[%r]" % p.name)
                       for p in sig.parameters.values())
    namespace = {"__d": {p.name: p.default for p in sig.parameters.values()}}
    exec("def %s(%s):\n    pass\n" % (fn.__name__, params), namespace)
    return namespace[fn.__name__]


def bad_calls(twin):
    names = list(inspect.signature(twin).parameters)
    n = len(names)
    calls = [((None,) * (n + 1), {}),                 # one positional too many
             ((None,) * (n + 3), {}),
             ((), {"not_a_parameter": 1}),
             ((None,) * (n + 1), {"not_a_parameter": 1}),
             ((), {"\udcff": 1})]                     # a name that is no valid UTF-8
    if n:
        calls += [((None,), {names[0]: None}),        # multiple values
                  ((None,) * (n + 1), {names[0]: None}),
                  ((), {}),                           # everything missing
                  ((), {names[-1]: None})]
    if n >= 2:
        calls.append(((None,), {}))
    return calls


@pytest.mark.parametrize("fn", list(bound_functions()))
def test_bad_calls_raise_the_interpreters_type_errors(fn):
    twin = python_twin(fn)
    for args, kwargs in bad_calls(twin):
        try:
            twin(*args, **kwargs)
        except TypeError as e:
            expected = str(e)
        else:
            continue
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == expected, (args, kwargs)


def test_texts_of_a_signature_with_defaults():
    from quarvo_xai.quarvo import qv_explain
    six = ("t", "classification", "y", "a.csv", "b.csv", "m.pkl")
    cases = [
        ((), {}, "qv_explain() missing 6 required positional arguments: 'auth_token', 'mode', 'outcome', "
                 "'train_file_path', 'test_file_path', and 'model'"),
        (six[:5], {}, "qv_explain() missing 1 required positional argument: 'model'"),
        (six[:4], {}, "qv_explain() missing 2 required positional arguments: 'test_file_path' and 'model'"),
        (six + ({}, 1), {}, "qv_explain() takes from 6 to 7 positional arguments but 8 were given"),
        (six, {"z": 1}, "qv_explain() got an unexpected keyword argument 'z'"),
        (six, {"mode": "regression"}, "qv_explain() got multiple values for argument 'mode'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as e:
            qv_explain(*args, **kwargs)
        assert str(e.value) == text


def test_signature_is_readable():
    from quarvo_xai import libquarvoxai
    from quarvo_xai.quarvo import qv_explain
    sig = inspect.signature(qv_explain)
    assert list(sig.parameters) == ["auth_token", "mode", "outcome", "train_file_path", "test_file_path",
                                    "model", "options"]
    assert sig.parameters["options"].default == {}
    doc = pydoc.render_doc(qv_explain, renderer=pydoc.plaintext)
    # Python 3.13 writes a long signature one parameter a line
    doc = re.sub(r"\s+\)", ")", re.sub(r",\s+", ", ", re.sub(r"\(\s+", "(", doc)))
    assert "qv_explain(auth_token, mode, outcome, train_file_path, test_file_path, model, options={})" in doc
    assert str(inspect.signature(libquarvoxai.register_submodule_finder)) == "()"


def test_methods_bind_like_python_methods():
    from quarvo_xai.libquarvoxai import SubmoduleMetaPathFinder as F
    with pytest.raises(TypeError, match=r"^SubmoduleMetaPathFinder.__init__\(\) missing 1 required "
                                        r"positional argument: 'name_filter'$"):
        F()
    finder = F(name_filter="x.")
    assert vars(finder) == {"name_filter": "x."}
    with pytest.raises(TypeError, match=r"^SubmoduleMetaPathFinder.find_module\(\) missing 1 required "
                                        r"positional argument: 'path'$"):
        finder.find_module("x.y")
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given$"):
        finder.find_module("x.y", None, None)
    assert finder.find_module(fullname="x.y", path=None).name == "x.y"
