"""The README's example reply is what the example script's request answers for its first record."""
import ast
import importlib.util
import os
import re

from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier

from quarvo_xai import qv_explain

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_example():
    path = os.path.join(ROOT, "examples", "explain_models.py")
    spec = importlib.util.spec_from_file_location("explain_models", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_readme_example_reply_is_the_first_breast_cancer_record(tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
        readme = fh.read()
    # the explanation of the example reply: one or more adjacent string literals, "..." where it is cut
    literals = re.search(r'"explanation": ((?:"(?:[^"\\]|\\.)*"\s*)+)', readme).group(1)
    shown = ast.literal_eval("(" + literals + ")")
    if shown.endswith("..."):
        shown = shown[:-3]
    separator = re.search(r'clauses are joined by "([^"]+)"', readme).group(1)

    # the example's breast-cancer request, its first record only
    example = load_example()
    paths = example.write_request_files(str(tmp_path), "cancer", load_breast_cancer(),
                                        RandomForestClassifier(n_estimators=50, random_state=0))
    reply = qv_explain(auth_token=None, mode="classification", outcome=example.OUTCOME,
                       train_file_path=paths["train.csv"], test_file_path=paths["test.csv"],
                       model=paths["model.pkl"], options={"record_number": "1", "scaler": paths["scaler.pkl"]})
    assert reply["success"] is True, reply
    explanation = reply["explanations"][0]["explanation"]

    assert explanation.startswith(shown)
    joints = re.findall(r"\s*___&___\s*", explanation)
    assert joints and joints == [separator] * len(joints)
    assert separator in shown
