"""Explanation text rebuilt from per-feature rule texts (lumo_explain.get_lime_explanations)."""
import pytest

from quarvo_xai import lumo_explain

SEP = "___&___"
TYPE = {"type": "numerical"}


class Renderer:
    """Stands in for the merge and the text rendering of lumo_utils_explain and records what they get."""

    def __init__(self):
        self.merged = None
        self.rendered = None

    def modify(self, *args):
        self.merged = args
        return {"merged": True}

    def text(self, *args):
        self.rendered = args
        return SEP + " clause one" + SEP + " clause two"


@pytest.fixture
def renderer(monkeypatch):
    r = Renderer()
    monkeypatch.setattr(lumo_explain, "modify_decision_information", r.modify, raising=False)
    monkeypatch.setattr(lumo_explain, "get_explanation_string", r.text, raising=False)
    return r


def call(importances, rules, sep=SEP, types=None):
    features = ["age", "income", "debt"]
    types = {f: dict(TYPE) for f in features} if types is None else types
    return lumo_explain.get_lime_explanations(
        "uid", {"age": 35.0}, features, importances, types, [35.0, 0.8, 3.0],
        {f: [text] for f, text in rules.items()}, {"g": {"EXP_SEP": sep}})


def cond(op, threshold):
    return {"operator": op, "threshold": threshold, "type": "numerical"}


@pytest.mark.parametrize("importances, rules, conditions", [
    # both forms; most important first
    ({"income": 0.2, "age": 0.5}, {"age": "age <= 30.00", "income": "0.50 < income <= 1.20"},
     [("age", "<=", 30.0), ("income", ">", 0.5), ("income", "<=", 1.2)]),
    # only "<=" and ">" come out: a strict upper bound and a lower bound with equality lose the difference
    ({"age": 0.5, "income": 0.3}, {"age": "age < 3.0", "income": "income >= 3.0"},
     [("age", "<=", 3.0), ("income", ">", 3.0)]),
    ({"income": 0.3}, {"income": "0.50 <= income < 1.20"}, [("income", ">", 0.5), ("income", "<=", 1.2)]),
    ({"age": 0.5}, {"age": "-1.5 < age <= -0.5"}, [("age", ">", -1.5), ("age", "<=", -0.5)]),
    # a side without "<" adds nothing
    ({"income": 0.3}, {"income": "0.50 > income <= 1.20"}, [("income", "<=", 1.2)]),
    ({"income": 0.3}, {"income": "0.50 < income >= 1.20"}, [("income", ">", 0.5)]),
    # the number is read from a fixed distance behind the operator
    ({"age": 0.5}, {"age": "age <=  30.0"}, [("age", "<=", 30.0)]),
    ({"age": 0.5}, {"age": "age <=12.5"}, [("age", "<=", 2.5)]),
    ({"age": 0.5}, {"age": "age >  7"}, [("age", ">", 7.0)]),
    ({"income": 0.3}, {"income": "0.55< income <= 1.2"}, [("income", ">", 0.5), ("income", "<=", 1.2)]),
    # a rule without the feature's name is read as one bound
    ({"age": 0.5}, {"age": "years > 4.0"}, [("age", ">", 4.0)]),
    # equal importances keep the dictionary's order
    ({"income": 0.4, "debt": 0.4, "age": 0.4}, {"age": "age > 1.0", "income": "income <= 2.0", "debt": "debt > 0.5"},
     [("income", "<=", 2.0), ("debt", ">", 0.5), ("age", ">", 1.0)]),
])
def test_rules(renderer, importances, rules, conditions):
    out = call(importances, rules)
    path_list, path_dict, ginfo = renderer.merged
    assert path_list == [f for f, _, _ in conditions]
    assert path_dict == {i: {f: cond(op, t)} for i, (f, op, t) in enumerate(conditions)}
    assert all(list(c) == ["operator", "threshold", "type"] for entry in path_dict.values() for c in entry.values())
    assert all(type(c["threshold"]) is float for entry in path_dict.values() for c in entry.values())
    # rendered from the merged path, the importances and the record; the first separator and blank cut
    assert renderer.rendered[1] is path_list and renderer.rendered[2] == {"merged": True}
    assert renderer.rendered[5] is not None and renderer.rendered[7] == [35.0, 0.8, 3.0]
    assert out == "clause one" + SEP + " clause two"


@pytest.mark.parametrize("sep, expected", [
    ("#", "_&___ clause one___&___ clause two"),
    ("", "__&___ clause one___&___ clause two"),
    ("x" * 40, ""),
])
def test_cut_follows_separator_length(renderer, sep, expected):
    assert call({"age": 0.5}, {"age": "age <= 1"}, sep=sep) == expected


@pytest.mark.parametrize("rules, importances, types, error", [
    ({"age": "age"}, {"age": 0.5}, None, ValueError),              # no operator
    ({"age": ""}, {"age": 0.5}, None, ValueError),                 # no piece
    ({"age": "1 < age < age2 < 3"}, {"age": 0.5}, None, ValueError),  # three pieces
    ({"age": "age <= abc"}, {"age": 0.5}, None, ValueError),       # not a number
    ({"age": "age <= 1"}, {"age": 0.5, "debt": 0.1}, None, KeyError),  # no rule for debt
    ({"age": "age <= 1"}, {"age": 0.5}, {"age": {}}, KeyError),    # no type
])
def test_failures(renderer, rules, importances, types, error):
    with pytest.raises(error):
        call(importances, rules, types=types)
    assert renderer.rendered is None


def test_empty_entry_and_missing_configuration(renderer):
    with pytest.raises(IndexError):
        lumo_explain.get_lime_explanations(None, {}, ["age"], {"age": 0.5}, {"age": TYPE}, [1.0], {"age": []},
                                           {"g": {}})
    with pytest.raises(KeyError):
        lumo_explain.get_lime_explanations(None, {}, ["age"], {"age": 0.5}, {"age": TYPE}, [1.0],
                                           {"age": ["age <= 2"]}, {})
