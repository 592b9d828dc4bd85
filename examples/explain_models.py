"""Explain a few predictions of a classifier and of a regressor with quarvo_xai.

Fits a random forest on scikit-learn's bundled breast-cancer data (classification) and one on its diabetes
data (regression), writes what qv_explain reads (training file, test file holding the model's predictions,
pickled model and scaler) into a temporary folder, and prints the explanations of three test records each.

Run: python examples/explain_models.py
"""
import os
import pickle
import tempfile

import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from quarvo_xai import qv_explain

OUTCOME = "target"


def write_request_files(folder, name, dataset, model):
    """Fits scaler and model, and writes the training file, the test file and the two pickles."""
    features = pd.DataFrame(dataset.data, columns=dataset.feature_names)
    train_x, test_x, train_y, _ = train_test_split(features, dataset.target, test_size=0.2, random_state=0)
    scaler = StandardScaler().fit(train_x)
    model.fit(pd.DataFrame(scaler.transform(train_x), columns=train_x.columns), train_y)

    paths = {key: os.path.join(folder, "%s_%s" % (name, key)) for key in
             ("train.csv", "test.csv", "model.pkl", "scaler.pkl")}
    train_x.assign(**{OUTCOME: train_y}).to_csv(paths["train.csv"], index=False)
    # the test file carries the model's own prediction for each record in the outcome column
    predictions = model.predict(pd.DataFrame(scaler.transform(test_x), columns=test_x.columns))
    test_x.assign(**{OUTCOME: predictions}).to_csv(paths["test.csv"], index=False)
    for key, obj in (("model.pkl", model), ("scaler.pkl", scaler)):
        with open(paths[key], "wb") as fh:
            pickle.dump(obj, fh)
    return paths


def show(title, reply):
    print("=" * 78)
    print(title)
    print(reply["message"])
    for item in reply.get("explanations", []):
        print("-" * 78)
        prediction = item["prediction"]  # a class label as bytes, a regression value as a float
        if isinstance(prediction, bytes):
            prediction = prediction.decode()
        print("record %s: prediction %s, explainability %s" % (
            item["record_number"], prediction, item["explainability_score"]))
        for clause in item["explanation"].split("___&___"):
            if clause.strip():
                print("  * " + clause.strip())
        importances = ", ".join("%s %.4f" % kv for kv in item["local_importance"].items())
        print("  local importance: " + importances)


def main():
    with tempfile.TemporaryDirectory() as folder:
        for name, dataset, model, mode in (
                ("cancer", load_breast_cancer(), RandomForestClassifier(n_estimators=50, random_state=0),
                 "classification"),
                ("diabetes", load_diabetes(), RandomForestRegressor(n_estimators=50, random_state=0),
                 "regression")):
            paths = write_request_files(folder, name, dataset, model)
            reply = qv_explain(auth_token=None, mode=mode, outcome=OUTCOME, train_file_path=paths["train.csv"],
                               test_file_path=paths["test.csv"], model=paths["model.pkl"],
                               options={"record_number": "1-3", "scaler": paths["scaler.pkl"]})
            show("%s (%s), records 1-3" % (name, mode), reply)


if __name__ == "__main__":
    main()
