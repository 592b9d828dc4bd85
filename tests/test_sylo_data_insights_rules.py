"""Insight module: rules read off fitted trees, readable rule text, insight rules, aggregation and validation."""
import copy
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quarvo_xai.global_var as global_var
import quarvo_xai.sylo_data_insights as sdi
from quarvo_xai.lumo_utils_explain import DotDict

SEP = "___&___"


def config(**overrides):
    """A configuration view of the defaults, as the engine builds one."""
    snap = {k: v for k, v in vars(global_var).items()
            if not k.startswith("__") and type(v) in (bool, int, float, str, bytes)}
    snap.update(overrides)
    return DotDict(snap)


@pytest.fixture(autouse=True)
def holder():
    """Installs a default configuration in the module holder; returns a setter for other settings."""
    saved = sdi.g
    sdi.g = config()

    def install(**overrides):
        sdi.g = config(**overrides)
        return sdi.g

    yield install
    sdi.g = saved


@pytest.fixture(scope="module")
def iris():
    ir = load_iris()
    return list(ir.feature_names), ir.data, ir.target


@pytest.fixture(scope="module")
def iris_tree(iris):
    _, X, y = iris
    return DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)


@pytest.fixture(scope="module")
def inflation_tree():
    grid = np.linspace(0.0, 1.0, 101).reshape(-1, 1)
    return DecisionTreeRegressor(max_depth=5, random_state=0).fit(grid, 0.3 + 0.7 * np.sqrt(grid[:, 0]))


def var_types():
    return pd.DataFrame({"Variable Name": ["color", "start", "age", "review"],
                         "Data Type": ["categorical", "Datetime", "numeric", "text"]})


# ------------------------------------------------------------------------------------------- signatures

@pytest.mark.parametrize("name, signature", [
    ("get_node_score", "(prevnode, value, clf, sig_th_tuple, dtree_inflate)"),
    ("get_rules", "(dtc, feature_names=None, min_confidence=0.92, leaf_strength=8, knee_method=False, "
                  "is_clf=False, sig_th_tuple=None, rule_lime=None, dtree_inflate=None)"),
    ("refine_explanation", "(explanation_list, avoid_extreme_thresholds=False)"),
    ("change_explanation", "(explanation, all_var_types)"),
    ("filter_duplicate_insights", "(tree_idx, insight_list, score_list, classes=None)"),
    ("build_insight_rule_regression", "(rule, X, y, scores, score_idx)"),
    ("fast_direction_violators", "(rule_score, rule_condition_scores)"),
    ("build_insight_rule", "(rule, X, y, scores, score_idx)"),
    ("aggregate_text_columns", "(expl_list)"),
    ("get_sentiment_string_from_val", "(e_value)"),
    ("fix_text_cols", "(type_of_text, text_column, operator, expln_value)"),
    ("aggregate_filter_sort_insights", "(classes, insight_list, score_list, tree_idxlist, thresholds, "
                                       "response_column_name, all_var_types, rule_lime, clf=True)"),
    ("get_validation_scores", "(uid, mid, tree_idx, cov_list, acc_list, sig_th_tuple, inflation_trees_path, "
                              "local_g=None)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(sdi, name))) == signature


def test_operations_in_definition_order():
    names = [k for k, v in vars(sdi).items() if callable(v) and not isinstance(v, type) and not k.startswith("_")]
    assert names == ["find_outliers", "penalizing_scores", "calculate_sigmoid", "alpha_beta_cal",
                     "scoring_model_sigmoid", "get_node_score", "get_rules", "refine_explanation",
                     "change_explanation", "filter_duplicate_insights", "compute_a", "compute_a_b",
                     "bridge_scheme_imputation", "inflate_coverage", "compute_node_scores", "apply_user_perception",
                     "get_classification_score", "build_insight_rule_regression", "get_regression_score",
                     "get_regression_node_score", "fast_direction_violators", "build_insight_rule",
                     "aggregate_text_columns", "get_sentiment_string_from_val", "fix_text_cols",
                     "aggregate_filter_sort_insights", "get_validation_scores"]


# ------------------------------------------------------------------------------------------- rule extraction

def expected_rules(tree, names):
    """Per node the root reaches (but the root): the conditions root first and the node ids of the value rows."""
    t = tree.tree_
    parent = {}
    pending = [0]
    while pending:
        k = pending.pop()
        for child, op in ((t.children_left[k], "<="), (t.children_right[k], ">")):
            if child != -1:
                parent[child] = (k, op)
                pending.append(child)
    out = {}
    for node in sorted(parent):
        conds, rows, k = [], [node], node
        while k != 0:
            p, op = parent[k]
            conds.append("%s %s %r" % (names[t.feature[p]], op, float(t.threshold[p])))
            rows += [p, p] if p != 0 else [p]
            k = p
        out[node] = (conds[::-1], rows[::-1])
    return out


def check_rules(result, tree, names):
    rules_list, values_path = result
    expected = expected_rules(tree, names)
    assert len(rules_list) == len(values_path) == len(expected)
    for (node, (conds, rows)), got_conds, got_rows in zip(sorted(expected.items()), rules_list, values_path):
        assert got_conds == conds, node
        assert len(got_rows) == len(rows) == 2 * len(conds)
        for row, k in zip(got_rows, rows):
            assert np.shares_memory(row, tree.tree_.value) and np.array_equal(row, tree.tree_.value[k])


def test_get_rules_on_a_fitted_tree(iris, iris_tree):
    names = iris[0]
    result = sdi.get_rules(iris_tree, names)
    check_rules(result, iris_tree, names)
    assert result[0][0] == ["petal width (cm) <= 0.800000011920929"]
    # min_confidence, leaf_strength and knee_method are accepted and change nothing
    other = sdi.get_rules(iris_tree, names, min_confidence=0.1, leaf_strength=1, knee_method=True)
    assert other[0] == result[0]


def test_get_rules_single_leaf_and_missing_names(iris, iris_tree):
    _, X, _ = iris
    leaf = DecisionTreeClassifier().fit(X[:5], np.zeros(5, int))
    assert sdi.get_rules(leaf, iris[0]) == ([], [])
    with pytest.raises(TypeError):
        sdi.get_rules(iris_tree)


def test_get_rules_on_a_tree_pruned_in_place_skips_the_cut_subtree(iris):
    names, X, y = iris
    tree = DecisionTreeClassifier(max_depth=5, random_state=0).fit(X, y)
    t = tree.tree_
    cut = next(k for k in range(1, t.node_count)
               if t.children_left[k] != -1 and t.children_left[t.children_left[k]] != -1)
    below = {t.children_left[cut], t.children_right[cut]}
    t.children_left[cut] = t.children_right[cut] = -1
    result = sdi.get_rules(tree, names)
    check_rules(result, tree, names)
    # every node the root still reaches is there, the ones below the cut are not
    assert len(result[0]) < t.node_count - 1
    assert all(len(rules) >= 1 for rules in result[0])
    assert not below & set(expected_rules(tree, names))


def test_get_rules_on_a_cycle_ends_in_an_error(iris, iris_tree):
    tree = copy.deepcopy(iris_tree)
    t = tree.tree_
    # node 1's first parent is 2 and node 2's is 1, both reachable through node 3
    left, right = t.children_left, t.children_right
    left[:] = -1
    right[:] = -1
    left[0], left[1], left[2], left[3] = 3, 2, 1, 1
    with pytest.raises(RecursionError):
        sdi.get_rules(tree, iris[0])


DUMMY_INFO = {"sex_female": {"type": "categorical", "col_name": "sex", "category": "female"},
              "sex_male": {"type": "categorical", "col_name": "sex", "category": "male"},
              "c_a": {"type": "categorical", "col_name": "c", "category": "a"},
              "c_b": {"type": "categorical", "col_name": "c", "category": "b"},
              "c_c": {"type": "categorical", "col_name": "c", "category": "c"},
              "age": {"type": "numerical"}}


@pytest.fixture(scope="module")
def dummy_tree():
    rows, labels = [], []
    for male, cb, n, label in ((0, 0, 10, 0), (0, 1, 10, 0), (1, 0, 20, 1), (1, 1, 5, 0)):
        for k in range(n):
            rows.append([male, cb, 20.0 + k])
            labels.append(label)
    return DecisionTreeClassifier(max_depth=2, random_state=0).fit(np.array(rows), np.array(labels))


def test_get_rules_dummy_rewrite(dummy_tree):
    names = ["sex_male", "c_b", "age"]
    plain = sdi.get_rules(dummy_tree, names)[0]
    assert plain[0] == ["sex_male <= 0.5"] and plain[-1][0] == "sex_male > 0.5"
    rules = sdi.get_rules(dummy_tree, names, rule_lime={"ginfodict": DUMMY_INFO})[0]
    # the left branch of the two-category column names the other category; the right branch stays
    assert rules[0] == ["sex_female > 0.5"]
    assert rules[-1][0] == "sex_male > 0.5"
    # the three-category column keeps "<=" on its left branches
    assert any(r[-1] == "c_b <= 0.5" for r in rules if len(r) == 2)
    with pytest.raises(KeyError):
        sdi.get_rules(dummy_tree, names, rule_lime={})


def test_get_rules_debug_entries_carry_the_split_node_scores(holder, iris, iris_tree, inflation_tree):
    holder(DI_DEBUG_MODE=True)
    names = iris[0]
    rules_list, _ = sdi.get_rules(iris_tree, names, is_clf=True, dtree_inflate=inflation_tree)
    plain = expected_rules(iris_tree, names)
    deepest = max(plain, key=lambda k: len(plain[k][0]))
    entries = rules_list[deepest - 1]
    parents = plain[deepest][1][::2]  # the node where each split is made, root first
    for (scores, cond, filt), text, p in zip(entries, plain[deepest][0], parents):
        assert cond == text
        feature, op, thr = text.rsplit(" ", 2)
        assert filt == " (X['%s'] %s %s) " % (feature, op, thr)
        assert scores == sdi.get_node_score(p, iris_tree.tree_.value[p], iris_tree, None, inflation_tree)
    with pytest.raises(AttributeError):  # no inflation tree
        sdi.get_rules(iris_tree, names, is_clf=True)


# ------------------------------------------------------------------------------------------- node scores

def test_get_node_score_counts_confidence_and_coverage(inflation_tree):
    tree = DecisionTreeClassifier(max_depth=1, random_state=0).fit(
        np.array([[0.0]] * 40 + [[1.0]] * 40), np.array([0] * 30 + [1] * 10 + [1] * 40))
    scores = sdi.get_node_score(1, tree.tree_.value[1], tree, None, inflation_tree)
    assert [s[1:] for s in scores] == [(0, 30, 40, 0.75, 0.5, 1), (1, 10, 40, 0.25, 0.5, 1)]
    inflated = inflation_tree.predict([[0.5]])
    assert [float(s[0][0]) for s in scores] == [round(min(inflated[0] * c, 0.98), 2) for c in (0.75, 0.25)]


def test_get_node_score_keeps_whole_counts_whole(inflation_tree):
    # 212 of 301 is stored as a fraction on current scikit-learn: 212/301 * 301 = 211.99999999999997
    tree = DecisionTreeClassifier(max_depth=1, random_state=0).fit(
        np.array([[0.0]] * 301 + [[1.0]] * 99), np.array([0] * 212 + [1] * 89 + [1] * 99))
    scores = sdi.get_node_score(1, tree.tree_.value[1], tree, None, inflation_tree)
    assert [(s[2], s[3]) for s in scores] == [(212, 301), (89, 301)]


def test_get_node_score_sigmoid_and_failures(holder, iris, iris_tree, inflation_tree):
    holder(SYLO_SIGMOID_SCORING=True)
    scores = sdi.get_node_score(2, iris_tree.tree_.value[2], iris_tree, (0.55, 8, 0.3, 40), None)
    assert len(scores) == 3 and all(type(s[0]) is float for s in scores)
    holder()
    with pytest.raises(AttributeError):
        sdi.get_node_score(2, iris_tree.tree_.value[2], iris_tree, None, None)
    one_class = DecisionTreeClassifier().fit(iris[1][:5], np.zeros(5, int))
    with pytest.raises(TypeError):
        sdi.get_node_score(0, one_class.tree_.value[0], one_class, None, inflation_tree)


# ------------------------------------------------------------------------------------------- rule text

@pytest.mark.parametrize("conditions, avoid, expected", [
    (["a <= 5", "a <= 3"], False, (["a <= 3"], ["a "], {"a ": "<="})),
    (["a <= 5", "a <= 3"], True, (["a <= 5"], ["a "], {"a ": "<="})),
    (["a <= 5", "a > 2"], False, (["a  in ( 2.0, 5.0 )"], ["a "], {"a ": "<="})),
    (["a <= 5", "a > 2", "a > 3"], False, (["a  in ( 3.0, 5.0 )"], ["a "], {"a ": "<="})),
    (["a <= 5", "a > 2", "a > 3", "a <= 4"], False, (["a  in ( 3.0, 4.0 )"], ["a "], {"a ": "<="})),
    (["a <= 5", "a > 2", "a > 3", "a <= 4"], True, (["a  in ( 2.0, 5.0 )"], ["a "], {"a ": "<="})),
    (["a <= 5", "a > 5"], False, (["a <= 5"], ["a "], {"a ": "<="})),
    (["a <= 5", "a <= 5"], False, (["a <= 5"], ["a "], {"a ": "<="})),
    (["x == 1", "a >= 2", "b < 3"], False, (["x == 1", "a > 2", "b <= 3"], ["a ", "b "], {"a ": ">", "b ": "<="})),
    (["a <= 10", "a > 2.675"], False, (["a  in ( 2.67, 10.0 )"], ["a "], {"a ": "<="})),
    (["a <= x", "a <= y"], False, (["a <= y"], ["a "], {"a ": "<="})),
    ([], False, ([], [], {})),
])
def test_refine_explanation(conditions, avoid, expected):
    arg = list(conditions)
    assert sdi.refine_explanation(arg, avoid) == expected
    assert arg == conditions


@pytest.mark.parametrize("arg, error, message", [
    (("a <= 5",), TypeError, "feature_names must be a list"),
    (["a <= 5", 3], TypeError, "feature_names should be a list of strings"),
    (["a <= x", "a > y"], ValueError, "could not convert string to float: ' y'"),
])
def test_refine_explanation_errors(arg, error, message):
    with pytest.raises(error) as info:
        sdi.refine_explanation(arg)
    assert str(info.value) == message


@pytest.mark.parametrize("condition, overrides, expected", [
    ("a >= 3", {}, "a is greater than 3.0 "),
    ("a < 3", {}, "a is less than equal to 3.0 "),
    ("age <= 30.5", {}, "age is less than equal to 30.5 "),
    ("x <= 2.675", {}, "x is less than equal to 2.67 "),
    ("my  feature   >  4", {}, "my feature is greater than 4.0 "),
    ("color_red > 0.5", {}, "color %sis%s 'red'" % (SEP, SEP)),
    ("color_red <= 0.5", {}, "color %sis not%s 'red'" % (SEP, SEP)),
    ("color_red > 0.5", {"DI_DEBUG_MODE": True}, "color is red "),
    ("color_red <= 0.5", {"DI_DEBUG_MODE": True}, "color is not red "),
    ("color_red > 0.7", {}, "color_red is greater than 0.7 "),
    ("color == red", {}, "color  %sis%s 'red'" % (SEP, SEP)),
    ("color == red", {"DI_DEBUG_MODE": True}, "color  is  red"),
    ("start_secs > 3600", {}, "start_time is greater than 1:00:00 "),
    ("start_secs <= 90000", {}, "start_secs is less than equal to 90000.0 "),
    ("start_secs  in ( 3600.0, 90000.0 )", {}, "start_time in (1:00:00, 1 day, 1:00:00)"),
    ("age  in ( 25.5, 30.5 )", {}, "age  in ( 25.5, 30.5 )"),
    ("review_derived_sentiment_score  in ( 0.2, 0.8 )", {}, "review sentiment is in range (0.2, 0.8)"),
    ("review_derived_sentiment_score > 0.123", {}, "review sentiment is more than 0.12"),
    ("review_derived_topic_price > 0.5", {}, "review %sincludes%s 'price'" % (SEP, SEP)),
    ("review_derived_topic_price  in ( 0.2, 0.8 )", {}, "review_derived_topic_price  in ( 0.2, 0.8 )"),
    ("review_derived_glove_12 > 0.5", {}, "review_derived_glove_12 is greater than 0.5 "),
])
def test_change_explanation(holder, condition, overrides, expected):
    holder(**overrides)
    assert sdi.change_explanation(condition, var_types()) == expected


@pytest.mark.parametrize("arg, error", [
    (3, TypeError), ("age<=30", ValueError), ("age <= ", IndexError), ("age <= abc", ValueError),
    ("start_secs  in ( 1, 2, 3 )", ValueError), ("review_derived_sentiment_score > abc", ValueError),
])
def test_change_explanation_errors(arg, error):
    with pytest.raises(error):
        sdi.change_explanation(arg, var_types())


def test_text_functions_need_a_configuration():
    sdi.g = None
    with pytest.raises(AttributeError):
        sdi.change_explanation("color == red", var_types())
    with pytest.raises(AttributeError):
        sdi.aggregate_text_columns([])


# ------------------------------------------------------------------------------------------- duplicates

def test_filter_duplicate_insights():
    ins, sc = ["a", "b", "a"], [0.9, 0.8, 0.7]
    assert sdi.filter_duplicate_insights(None, ins, sc) == ([2], ["a", "b"], [0.9, 0.8], [])
    assert sdi.filter_duplicate_insights(0, ins, sc, ["x", "y", "z"]) == ([2], ["a", "b"], [0.9, 0.8], ["x", "y"])
    # the key is the text form: 1 and "1" are the same insight, the first stays
    assert sdi.filter_duplicate_insights(0, iter([1, "1", ("t", 2), "('t', 2)"]), [0, 1, 2, 3]) == (
        [1, 3], [1, ("t", 2)], [0, 2], [])
    assert sdi.filter_duplicate_insights(0, [], []) == ([], [], [], [])
    with pytest.raises(IndexError):
        sdi.filter_duplicate_insights(0, ["a", "b", "c"], [1, 2])


# ------------------------------------------------------------------------------------------- insight rules

def cs(cls, acc, node=1):
    return (0.5, cls, 60, 100, acc, 0.6, node)


@pytest.mark.parametrize("leaf_class, conditions, expected", [
    (1, [(1, 0.90), (1, 0.85)], [0]),
    (1, [(1, 0.80), (1, 0.78)], []),
    (1, [(1, 0.90), (0, 0.40), (1, 0.80)], [1]),
    (1, [(1, 0.5), (1, 0.6), (1, 0.6), (1, 0.9)], []),
    (1, [(1, 100), (1, 97), (1, 96.9)], []),  # a drop of exactly 0.03 does not count
    ("yes", [("yes", 0.9), ("no", 0.95), ("yes", 0.5)], [1]),
    (1, [], []),
])
def test_fast_direction_violators(leaf_class, conditions, expected):
    scores = [cs(c, a, i) for i, (c, a) in enumerate(conditions)]
    assert sdi.fast_direction_violators((0.9, leaf_class, 0, 0, 0, 0, 0), scores) == expected


def test_fast_direction_violators_limit_and_tuple_size(holder):
    holder(MAX_ACCEPTABLE_ACCURACY_DROP_LOCAL=0.1)
    assert sdi.fast_direction_violators((0, 1), [cs(1, 0.9), cs(1, 0.85), cs(1, 0.7)]) == [1]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        sdi.fast_direction_violators((0, 1), [cs(0, 0.9)[:6]])


def test_build_insight_rule_forms(holder):
    leaf = (np.float64(0.87), np.int64(1), 120, 130, np.float32(0.5), "t", [0.35, (1.0, "u")])
    entries = [(cs(1, 0.90, 1), "a <= 1.5"), (cs(1, 0.85, 3), "b > 2.0", "further", 4), (cs(0, 0.4, 5), "c <= 0.5")]
    rule = (leaf, entries)
    for build in (sdi.build_insight_rule, sdi.build_insight_rule_regression):
        assert build(rule, None, None, None, None) == ["a <= 1.5", "b > 2.0", "c <= 0.5"]
    holder(DI_DEBUG_MODE=True)
    text = "(0.87, 1, 120, 130, 0.5, 't', [0.35, (1.0, 'u')])"
    assert sdi.build_insight_rule(rule, None, None, None, None) == [
        text, ("**",) + entries[0], ("--",) + entries[1], ("--",) + entries[2]]
    assert sdi.build_insight_rule_regression(rule, None, None, None, None) == [
        text, ("--",) + entries[0], ("--",) + entries[1], ("--",) + entries[2]]
    assert sdi.build_insight_rule((leaf, []), None, None, None, None) == [text]


# ------------------------------------------------------------------------------------------- aggregation

GINFO = {"ginfodict": {"color_red": {"type": "categorical", "col_name": "color", "category": "red"},
                       "color_blue": {"type": "categorical", "col_name": "color", "category": "blue"},
                       "age": {"type": "numerical"}, "income": {"type": "numerical"}}}
WIDE10 = ["f%d <= %d" % (k, k) for k in range(10)]
ROWS = [  # (class, conditions, score, tree index)
    (1, ["age <= 30.5", "income > 2.0"], 0.9, 0),
    (1, ["age <= 40.0", "income > 2.5"], 0.8, 1),  # same features and first operators as row 0
    (0, ["color_red > 0.5"], 0.7, 2),
    (0, ["color_blue > 0.5"], 0.7, 3),  # same source column, class and score as row 2
    (1, ["x <= 1", "y > 2"], 0.6, 4),
    (1, ["z <= 1"], 0.6, 5),  # no ginfodict entries and the score of row 4
    (2, ["age > 50", "age <= 70", "income <= 9"], 0.95, 6),
    (2, WIDE10 + ["f10 <= 10"], 0.5, 7),  # 11 distinct features
    (2, WIDE10, 0.4, 8),
]


def aggregate(rows, thresholds, clf=True):
    return sdi.aggregate_filter_sort_insights(
        [r[0] for r in rows], [list(r[1]) for r in rows], [r[2] for r in rows], [r[3] for r in rows],
        thresholds if clf else [r[4] for r in rows], "label", var_types(), copy.deepcopy(GINFO), clf)


@pytest.mark.parametrize("remove_dups, kept", [
    (True, [6, 8, 0, 4, 2]),
    (False, [6, 8, 0, 1, 4, 2]),
])
def test_aggregate_order_repeats_and_depth(holder, remove_dups, kept):
    holder(DI_REMOVE_DUPS=remove_dups)
    table = aggregate(ROWS, {1: 0.75, 2: 0.3})
    assert list(table.columns) == ["label", "Insights", "Scores", "Thresholds", "tree_index"]
    assert table["tree_index"].tolist() == kept
    # grouped by class descending, each group by score descending; a class without a threshold gets 0.6
    assert table["label"].tolist() == [ROWS[k][0] for k in kept]
    assert table["Thresholds"].tolist() == [{1: 0.75, 2: 0.3}.get(ROWS[k][0], 0.6) for k in kept]
    assert table["Insights"].tolist()[2] == "age is less than equal to 30.5,\nincome is greater than 2.0"
    assert table["Insights"].tolist()[0] == "age  in ( 50.0, 70.0 ),\nincome is less than equal to 9.0"


def test_aggregate_regression_thresholds_follow_the_sort():
    rows = [(5.0, ["age <= 3"], 0.2, 0, 0.1), (7.5, ["income > 1"], 0.9, 1, 0.2), (6.0, ["age > 4"], 0.5, 2, 0.3)]
    table = aggregate(rows, None, clf=False)
    assert table["tree_index"].tolist() == [1, 2, 0]
    assert table["Thresholds"].tolist() == [0.2, 0.3, 0.1]
    assert table["label"].tolist() == [7.5, 6.0, 5.0]


def test_aggregate_empty_and_text_merging():
    assert list(aggregate([], {}).columns) == ["label", "Insights", "Scores", "Thresholds", "tree_index"]
    table = aggregate([(1, ["review_derived_topic_price > 0.5", "review_derived_topic_delivery > 0.5"], 0.9, 0)], {})
    assert table["Insights"].tolist() == ["review includes [ 'price', 'delivery' ]"]
    # an insight without texts is dropped, and its keys still block a later one
    assert len(aggregate([(1, [], 0.9, 0), (1, ["x == 1"], 0.8, 1)], {})) == 0


def test_aggregate_debug_listing_and_its_index_error(holder, capfd):
    holder(DI_DEBUG_MODE=True)
    listing = ["(0.81, 1)", ("**", cs(1, 0.9), "age <= 30.5"), ("--", (0.5, np.int64(1), np.float64(0.25)),
                                                                 "income > 2.0", 4.5)]
    table = aggregate([(1, listing, 0.9, 0)], {})
    assert table["Insights"].tolist() == [
        "(0.81, 1),\n** (0.5, 1, 60, 100, 0.9, 0.6, 1) age is less than equal to 30.5,\n"
        "-- (0.5, 1, 0.25) income is greater than 2.0 4.5"]
    # with a separator that a rendered text can consist of, that text renders empty and is dropped, which
    # leaves an entry without a text
    holder(DI_DEBUG_MODE=True, EXP_SEP="p in q")
    empty = ["(0.8, 1)", ("**", cs(1, 0.9), "age <= 30.5"), ("--", cs(1, 0.8), "p in q")]
    capfd.readouterr()
    with pytest.raises(IndexError):
        aggregate([(1, empty, 0.9, 0)], {})
    assert "Traceback" in capfd.readouterr().err


def test_aggregate_failures():
    with pytest.raises(TypeError, match="argument of type 'NoneType'"):
        aggregate([(1, ["age <= 1"], 0.9, 0)], None)
    with pytest.raises(ValueError):
        sdi.aggregate_filter_sort_insights([1, 0], [["a <= 1"]], [0.9, 0.8], [0, 1], {}, "label", var_types(), GINFO)


# ------------------------------------------------------------------------------------------- text phrases

@pytest.mark.parametrize("type_of_text, column, op, value, expected", [
    ("", "review", ">", "0.5", None),
    ("_derived_glove_12", "review_derived_glove_12", ">", "0.5", None),
    ("_derived_hashed", "review_derived_hashed", ">", "0.5", None),
    ("_derived_topic_price", "review_derived_topic_price", ">", "0.5", "review %sincludes%s 'price'" % (SEP, SEP)),
    ("_derived_topic_price", "review_derived_topic_price", "<=", "0.5", "review %sexcludes%s 'price'" % (SEP, SEP)),
    ("_derived_topic_late_delivery", "review_derived_topic_late_delivery", ">", "0.5",
     "review %sincludes%s 'late delivery'" % (SEP, SEP)),
    ("_derived_concept_good_service", "review_derived_concept_good_service", "<=", "0.5",
     "review %sexcludes the phrase%s 'good service'" % (SEP, SEP)),
    ("_derived_sentiment_score", "review_derived_sentiment_score", ">", "0.123", "review sentiment is more than 0.12"),
    ("_derived_sentiment_score", "review_derived_sentiment_score", "<=", "0.5", "review sentiment is less than 0.5"),
    ("_derived_sentiment_score", "review_derived_sentiment_score", "<=", "2.675", "review sentiment is less than 2.67"),
    ("_derived_sentiment_score", "review_derived_sentiment_score", " in ", "( 0.2, 0.8 )",
     "review sentiment is in range (0.2, 0.8)"),
])
def test_fix_text_cols(type_of_text, column, op, value, expected):
    assert sdi.fix_text_cols(type_of_text, column, op, value) == expected


@pytest.mark.parametrize("op, value", [(" in ", "( 0.1, 0.2, 0.3 )"), (" in ", "( a, 0.2 )"), (" in ", "( 0.2 )"),
                                       (">", "abc")])
def test_fix_text_cols_sentiment_errors(op, value):
    with pytest.raises(ValueError):
        sdi.fix_text_cols("_derived_sentiment_score", "r_derived_sentiment_score", op, value)


@pytest.mark.parametrize("value, word", [
    (0.5, "neutral"), (0.501, "slightly positive"), (0.499, "neutral"), (0.4989, "slightly negative"), (0.7, "positive"),
    (0.85, "very positive"), (0.15, "negative"), (0.149, "very negative"), (float("nan"), "very negative"),
    (np.float64(0.35), "slightly negative"), (1, "very positive"),
])
def test_get_sentiment_string_from_val(value, word):
    assert sdi.get_sentiment_string_from_val(value) == word


def phrase(feature, relation, value):
    return "%s %s%s%s '%s'" % (feature, SEP, relation, SEP, value)


@pytest.mark.parametrize("texts, expected", [
    ([phrase("review", "includes", "price"), phrase("review", "includes", "delivery")],
     ["review includes [ 'price', 'delivery' ]"]),
    ([phrase("color", "is not", "red"), phrase("color", "is", "blue")], ["color is [ 'blue' ]"]),
    ([phrase("color", "is", "blue"), phrase("color", "is not", "red")],
     ["color is [ 'blue' ]", "color is not [ 'red' ]"]),
    ([phrase("color", "is not", "a"), phrase("color", "is", "b"), phrase("color", "is not", "d")],
     ["color is [ 'b' ]", "color is not [ 'a', 'd' ]"]),
    (["age is less than equal to 3.0 ", phrase("r", "includes", "x"), "a" + SEP + "b"],
     ["age is less than equal to 3.0 ", "r includes [ 'x' ]", "a" + SEP + "b"]),
    ([], []),
])
def test_aggregate_text_columns(texts, expected):
    arg = list(texts)
    assert sdi.aggregate_text_columns(arg) == expected
    assert arg == texts


def test_aggregate_text_columns_debug(holder):
    holder(DI_DEBUG_MODE=True)
    price = phrase("review", "includes", "price")
    assert sdi.aggregate_text_columns([price, price]) == ["review includes 'price'"] * 2


# ------------------------------------------------------------------------------------------- validation

SIG_TREES = ({0: (0.55, 8, 0.3, 40), 1: (0.6, 10, 0.2, 30)},)


@pytest.fixture
def inflation_trees_path(tmp_path, inflation_tree):
    path = tmp_path / "trees.pkl"
    flat = DecisionTreeRegressor(max_depth=1, random_state=0).fit([[0.0], [1.0]], [2.0, 2.0])
    with open(path, "wb") as f:
        pickle.dump([inflation_tree, flat], f)
    return str(path)


def test_get_validation_scores_inflation_path(inflation_trees_path, inflation_tree):
    cfg = config()
    scores = sdi.get_validation_scores("u", "m", [0, 1, 0], [0.3, 0.05, 0.9], [0.9, 0.6, 0.5], None,
                                       inflation_trees_path, cfg)
    assert sdi.g is cfg
    expected0 = round(float(inflation_tree.predict([[0.3]])[0]) * 0.9, 6)
    assert scores.dtype == np.float64 and scores.shape == (3,)
    assert scores[0] == pytest.approx(expected0) and scores[1] == 0.98  # 2.0 x 0.6 capped
    for sig in ((), (None,), ({},)):
        assert sdi.get_validation_scores(0, 0, [1], [0.3], [0.9], sig, inflation_trees_path, cfg).tolist() == [0.98]
    assert sdi.get_validation_scores(0, 0, [], [], [], None, inflation_trees_path, cfg).shape == (0,)


def test_get_validation_scores_sigmoid_path_and_the_held_configuration(inflation_trees_path):
    flat = config(SYLO_INFLATE_ACCURACY_SCORE=False)
    with_view = sdi.get_validation_scores("u", "m", [0, 1], [[0.3, 0.4], 0.5], [[0.9, 0.8], 0.7], SIG_TREES,
                                          inflation_trees_path, flat)
    assert with_view.shape == (3,)  # one score per number on the sigmoid path
    # without local_g the holder keeps the configuration it holds, and later reads still work
    without = sdi.get_validation_scores("u", "m", [0, 1], [[0.3, 0.4], 0.5], [[0.9, 0.8], 0.7], SIG_TREES,
                                        inflation_trees_path)
    assert sdi.g is flat
    assert np.array_equal(with_view, without)
    assert sdi.change_explanation("a <= 1", var_types()) == "a is less than equal to 1.0 "


def test_functions_find_one_another_through_the_module(monkeypatch):
    monkeypatch.setattr(sdi, "fix_text_cols", lambda *args: "phrase of %s" % (args,))
    assert sdi.change_explanation("r_derived_x > 0.5", var_types()) == \
        "phrase of ('_derived_x', 'r_derived_x', '>', '0.5')"
    monkeypatch.setattr(sdi, "aggregate_text_columns", lambda texts: ["merged"])
    assert aggregate([(1, ["age <= 1", "income > 2"], 0.9, 0)], {})["Insights"].tolist() == ["merged"]
