"""The defaults module and the request snapshot taken from the configuration object."""
import pytest

from quarvo_xai import global_var
from quarvo_xai.globals import config_global_var

SCALAR_TYPES = (bool, int, str, bytes, float)
NON_SCALARS = {
    "ALLOWED_DELIMITERS": list, "SQL_ESCAPE_SEQUENCES": list, "blacklist": set, "MODEL_TYPES": dict,
    "ALLOWED_EXTENSIONS": list, "SENTIMENT_COLS": list, "SENTIMENT_COLS_MAPPING": dict,
    "TEXT_PREDICTORS_LIST": list, "TRACE_OMITTED_STATES": list, "OPERATORS_LIST": list,
    "BIG_DATA_UNSUPPORTED_ENDPOINT": list,
}


def snapshot(cfg):
    """The per-request copy the request API takes: every listed name of a scalar type."""
    out = {}
    for name in dir(cfg):
        if name.startswith("__"):
            continue
        value = getattr(cfg, name)
        if type(value) in SCALAR_TYPES:
            out[name] = value
    return out


@pytest.fixture(scope="module")
def snap():
    return snapshot(config_global_var())


def test_module_holds_os_and_the_defaults_only():
    names = {k for k in vars(global_var) if not k.startswith("__")}
    assert "os" in names
    assert global_var.os is __import__("os")
    defaults = names - {"os"}
    assert len(defaults) == 645
    assert {k for k in defaults if type(getattr(global_var, k)) not in SCALAR_TYPES} == set(NON_SCALARS)


def test_snapshot_holds_every_scalar_default_and_nothing_else(snap):
    assert len(snap) == 634
    assert "os" not in snap
    assert not set(NON_SCALARS) & set(snap)
    assert not [k for k in snap if k.startswith("__")]
    for name, value in snap.items():
        default = getattr(global_var, name)
        assert type(value) is type(default) and value == default


@pytest.mark.parametrize("name, typ, value", [
    ("N1_SAMPLES", int, 2000),
    ("N2_SAMPLES", int, 10000),
    ("EXP_SEP", str, "___&___"),
    ("MULTINOMIAL_HISTOGRAM", bool, True),
    ("LUMO_ENHANCE_PERFORMANCE", bool, False),
    ("DEBUG_SEED_PERTURBATION", int, 42),
    ("MIN_R1_PDF_PROPORTION", float, 0.1),
    ("MAX_R1_SAMPLED_TRAINING_DATA_PROPORTION", float, 0.87),
    ("LE_MIN_ALPHA_THRESHOLD", float, 0.007),
    ("LE_MIN_PRUNING_COVERAGE", int, 8),
    ("RULE_LIME", str, "_RULE_LIME_"),
    # integral floats stay floats, integers stay integers
    ("RMSE_POWER_N", float, 1.0),
    ("SYLO_PERCEPTION", float, 1.0),
    ("SYLO_B_PHAT_BPS_01", float, 1.0),
    ("SYLO_BETA_ACC", int, 12),
    ("S2_N2_BETA_CONTEXT_AWARENESS", int, 1),
    ("MAX_ACCEPTABLE_ACCURACY_DROP_LOCAL", float, -0.03),
    ("Q_THRESHOLD", float, 0.999999999999),
    # assigned twice in the module, each time the same value
    ("SCALER", str, "scaler"),
    ("RANDOM_TRAIN_DATA", str, "random_train_data"),
    ("KNEE_THRESHOLD", str, ""),
    ("OUTLIER_SENSITIVITY", int, 1),
    ("CHUNK_SIZE", int, 5242880),
    ("SENTIMENT_COLS_ENABLED", bool, False),
    ("TEXT_ANALYTICS_ENABLED", bool, True),
    ("logout_flag", int, 0),
])
def test_defaults_keep_value_and_exact_type(snap, name, typ, value):
    for read in (getattr(global_var, name), snap[name]):
        assert type(read) is typ
        assert read == value
    assert snap["Q_THRESHOLD"] != 1.0


def test_the_only_empty_text_is_knee_threshold(snap):
    assert [k for k, v in snap.items() if v == ""] == ["KNEE_THRESHOLD"]


def test_non_scalar_defaults_are_shared_objects_read_only_through_the_object(snap):
    g = config_global_var()
    assert g.ALLOWED_DELIMITERS == ["\t", ",", ":", ";", "|"]
    assert g.SQL_ESCAPE_SEQUENCES == ["\x00", "'", '"', "\x08", "\n", "\r", "\t", "\\z", "\\", "\\%", "\\_"]
    assert g.MODEL_TYPES == {"DI": "DI", "PR": "PR", "TS": "TS"}
    assert list(g.SENTIMENT_COLS_MAPPING) == g.SENTIMENT_COLS
    assert g.blacklist == set()
    for name, typ in NON_SCALARS.items():
        assert type(getattr(g, name)) is typ
        assert getattr(g, name) is getattr(config_global_var(), name)
        assert snap.get(name) is None


def test_undefined_name_reads_none(snap):
    g = config_global_var()
    assert g.NOT_A_SETTING is None
    assert snap.get("NOT_A_SETTING") is None
