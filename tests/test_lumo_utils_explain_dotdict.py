"""DotDict: the attribute view of a configuration snapshot."""
import copy
import inspect
import pickle

import pytest

from quarvo_xai.lumo_utils_explain import DotDict


@pytest.mark.parametrize("user_dict", [{}, {"EXP_SEP": "___&___"}, {"DEBUG": False, "N": 0}])
def test_always_true(user_dict):
    assert bool(DotDict(user_dict)) is True


def test_held_names_and_absent_names():
    d = DotDict({"EXP_SEP": "___&___", "DEBUG": False})
    assert d.EXP_SEP == "___&___"
    assert d.DEBUG is False
    assert d.LOCAL_FEATURE_IMPORTANCE_MARGIN is None
    assert getattr(d, "_private") is None
    assert DotDict({}).ANYTHING is None


@pytest.mark.parametrize("name", ["__deepcopy__", "__x", "__", "__getnewargs__"])
def test_dunder_absent_name_is_bare_attribute_error(name):
    d = DotDict({"A": 1})
    with pytest.raises(AttributeError) as info:
        getattr(d, name)
    assert info.value.args == ()
    assert str(info.value) == ""
    assert getattr(d, name, "fallback") == "fallback"


def test_values_held_by_identity_and_not_wrapped():
    inner = {"a": 1}
    items = [1, 2]
    d = DotDict({"INNER": inner, "ITEMS": items})
    assert d.INNER is inner
    assert d.ITEMS is items
    assert type(d.INNER) is dict
    with pytest.raises(AttributeError):
        d.INNER.a


def test_attributes_follow_dictionary_order():
    d = DotDict({"B": 1, "A": 2, "C": 3})
    assert list(vars(d)) == ["B", "A", "C"]


@pytest.mark.parametrize("operation", [len, lambda d: d["A"], lambda d: "A" in d, iter])
def test_not_a_mapping(operation):
    with pytest.raises(TypeError):
        operation(DotDict({"A": 1}))


def test_non_string_key_fails():
    with pytest.raises(TypeError, match="attribute name must be string"):
        DotDict({1: "one"})


def test_call_errors_and_signature():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'user_dict'"):
        DotDict()
    assert str(inspect.signature(DotDict)) == "(user_dict)"
    assert DotDict(user_dict={"A": 1}).A == 1


def test_deepcopy_and_pickle_round_trip():
    d = DotDict({"EXP_SEP": "___&___", "ITEMS": [1, 2], "RATE": 0.5})
    for other in (copy.deepcopy(d), pickle.loads(pickle.dumps(d)), copy.copy(d)):
        assert type(other) is DotDict
        assert vars(other) == vars(d)
        assert other.MISSING is None
    assert copy.deepcopy(d).ITEMS is not d.ITEMS


def test_is_a_plain_class():
    assert type(DotDict) is type
    assert DotDict.__module__ == "quarvo_xai.lumo_utils_explain"
    assert DotDict.__qualname__ == "DotDict"
