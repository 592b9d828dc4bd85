"""Small data sets for running the explanation engine end to end: a scaler and a forest fitted on scaled
frames, test records in raw units with the model's predictions, and labelled point sets around the data.
Nothing here draws from numpy's global generator."""
import os
import pickle

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.preprocessing import StandardScaler

import snapshot_support

OUT = "target"


def snapshot(**overrides):
    """The configuration snapshot as a request carries it, with a short proportion grid by default."""
    g = snapshot_support.snapshot(MIN_R1_PDF_PROPORTION=0.1, MAX_R1_PDF_PROPORTION=0.12)
    g.update(overrides)
    return g


class DataSet:
    pass


def data_set(mode, folder):
    ds = load_breast_cancer() if mode == "classification" else load_diabetes()
    model_class = RandomForestClassifier if mode == "classification" else RandomForestRegressor
    d = DataSet()
    d.mode = mode
    d.names = list(ds.feature_names)
    raw = pd.DataFrame(ds.data, columns=d.names)
    scaler = StandardScaler().fit(raw)
    model = model_class(n_estimators=10, random_state=0, n_jobs=1)
    model.fit(pd.DataFrame(scaler.transform(raw), columns=d.names), ds.target)
    d.scaler_path = os.path.join(folder, mode + "_scaler.pkl")
    d.model_path = os.path.join(folder, mode + "_model.pkl")
    for path, obj in ((d.scaler_path, scaler), (d.model_path, model)):
        with open(path, "wb") as f:
            pickle.dump(obj, f)

    def labelled(points):
        frame = pd.DataFrame(points, columns=d.names)
        return frame.assign(**{OUT: model.predict(pd.DataFrame(scaler.transform(frame), columns=d.names))})

    d.train = raw.assign(**{OUT: ds.target})
    d.test = labelled(raw.iloc[:4].to_numpy())
    rs = np.random.RandomState(7)
    spread = raw.std().to_numpy() * 0.3
    d.N1 = labelled(raw.to_numpy()[rs.randint(0, len(raw), 1000)] + rs.normal(0, 1, (1000, len(d.names))) * spread)
    d.N2 = labelled(raw.to_numpy()[rs.randint(0, len(raw), 2000)] + rs.normal(0, 1, (2000, len(d.names))) * spread)
    d.M1 = [labelled(raw.to_numpy()[i] + rs.normal(0, 1, (200, len(d.names))) * spread) for i in range(3)]
    return d


def request_context(d, g):
    """extra_info of a request as the engine entry builds it before its records: random training subset and
    the sample sets."""
    from quarvo_xai import lumo_main

    extra_info = {"_RULE_LIME_": {"columns": list(d.names)}, "features_selected": list(d.names),
                  "scaler": d.scaler_path, "model_path": d.model_path, "g": g}
    view = lumo_main.DotDict(g)
    np.random.seed(view.DEBUG_SEED_PERTURBATION)
    model_data = {"scaler": d.scaler_path,
                  "random_train_data": lumo_main.get_random_train_data(d.train, OUT, extra_info)}
    extra_info["model_data"] = model_data
    lumo_main.get_pdf_data(view, d.mode, d.train, OUT, {"training_data_propotion": 0.67}, model_data, extra_info)
    return extra_info


def record_items(d, extra_info, rows):
    """The packed arguments of the per-record driver, one tuple per record, each with its own context."""
    return [(d.train, OUT, d.mode, d.test[d.names].iloc[[i]].to_numpy(np.float64), d.test.iloc[i],
             dict(extra_info, test_pt_pred=d.test[OUT].iloc[i])) for i in rows]
