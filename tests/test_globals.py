"""The configuration object (defaults, configuration files) and text transliteration."""
import configparser
import importlib
import inspect

import pytest

from quarvo_xai import global_var
from quarvo_xai import globals as gbl
from quarvo_xai.globals import apply_unidecoding, config_global_var


def config_from(tmp_path, text):
    path = tmp_path / "qx.ini"
    path.write_text(text, encoding="utf-8")
    return config_global_var(str(path))


def test_module_namespace_and_its_object():
    names = {k for k in vars(gbl) if not k.startswith("__")}
    assert names == {"os", "sys", "ConfigParser", "importlib", "unidecode", "traceback", "apply_unidecoding",
                     "config_global_var", "g"}
    assert gbl.ConfigParser is configparser.ConfigParser
    assert type(gbl.g) is config_global_var
    assert config_global_var.__mro__ == (config_global_var, object)


def test_object_without_file():
    g = config_global_var()
    assert g.variables == []
    assert g.module is importlib.import_module("quarvo_xai.global_var")
    for own in ("filename", "parser", "config_json"):
        with pytest.raises(AttributeError, match=own):
            getattr(g, own)
    assert g.N1_SAMPLES == 2000
    assert g.NOT_A_SETTING is None


def test_listing_answers_the_defaults_module():
    g = config_global_var()
    assert g.__dict__ is vars(global_var)
    names = set(dir(g))
    assert {"N1_SAMPLES", "EXP_SEP", "os", "blacklist"} <= names
    assert not names & {"filename", "parser", "config_json", "module", "variables"}


def test_init_binds_like_a_python_method():
    assert str(inspect.signature(config_global_var.__init__)) == "(self, filename=None)"
    assert str(inspect.signature(config_global_var)) == "(filename=None)"
    with pytest.raises(TypeError, match=r"^config_global_var\.__init__\(\) got an unexpected keyword argument "
                                        r"'file'$"):
        config_global_var(file="x")
    with pytest.raises(TypeError, match=r"^config_global_var\.__init__\(\) takes from 1 to 2 positional "
                                        r"arguments but 3 were given$"):
        config_global_var("a", "b")


@pytest.mark.parametrize("text, name, expected", [
    ("[s]\ndebug = yes\n", "DEBUG", True),                      # bool default, boolean text
    ("[s]\nmultinomial_histogram = off\n", "MULTINOMIAL_HISTOGRAM", False),
    ("[s]\ndebug = maybe\n", "DEBUG", None),                    # not a truth value
    ("[s]\nn1_samples = 3000\n", "N1_SAMPLES", 3000),
    ("[s]\nn1_samples = 2.5\n", "N1_SAMPLES", None),            # int default, fraction text
    ("[s]\nrmse_power_n = 3\n", "RMSE_POWER_N", 3.0),           # float default, whole-number text
    ("[s]\nrmse_power_n = x\n", "RMSE_POWER_N", None),
    ("[s]\nexp_sep = ;\n", "EXP_SEP", "___&___"),               # text defaults never come from the file
    ("[s]\nallowed_delimiters = ,\n", "ALLOWED_DELIMITERS", ["\t", ",", ":", ";", "|"]),
    ("[s]\nnot_a_setting = 1\n", "NOT_A_SETTING", None),
    ("[s]\nN1_Samples = 5\n", "N1_SAMPLES", 5),                 # any letter case in the file
    ("[DEFAULT]\nn2_samples = 7\n[s]\n", "N2_SAMPLES", 7),      # default-section options reach every section
    ("[a]\nn1_samples = 1\n[b]\nn1_samples = 2\n", "N1_SAMPLES", 2),  # the later section wins
])
def test_config_file_overrides(tmp_path, text, name, expected):
    value = getattr(config_from(tmp_path, text), name)
    assert type(value) is type(expected) and value == expected


def test_config_file_bookkeeping(tmp_path):
    g = config_from(tmp_path, "[a]\nN1_samples = 1\nDebug = on\n[b]\nn1_samples = 2\n")
    assert g.variables == ["N1_SAMPLES", "DEBUG", "N1_SAMPLES"]
    assert g.config_json == {"N1_SAMPLES": "b", "DEBUG": "a"}
    assert g.filename == str(tmp_path / "qx.ini")
    assert isinstance(g.parser, configparser.ConfigParser)
    assert (g.N1_SAMPLES, g.DEBUG) == (2, True)


def test_complex_default_named_by_the_file_reads_none(tmp_path, monkeypatch):
    monkeypatch.setattr(global_var, "QX_COMPLEX_SETTING", 1j, raising=False)
    assert config_global_var().QX_COMPLEX_SETTING == 1j
    assert config_from(tmp_path, "[s]\nqx_complex_setting = 2\n").QX_COMPLEX_SETTING is None


def test_non_ascii_option_is_registered_transliterated(tmp_path):
    g = config_from(tmp_path, "[s]\nd\u00e9bug = yes\n")
    assert g.variables == ["DEBUG"]
    assert g.config_json == {"DEBUG": "s"}
    # the parser holds the option under its own spelling only
    with pytest.raises(configparser.NoOptionError):
        g.DEBUG


def test_unreadable_file_overrides_nothing(tmp_path):
    missing = str(tmp_path / "absent.ini")
    g = config_global_var(missing)
    assert (g.filename, g.variables, g.config_json) == (missing, [], {})
    assert g.N1_SAMPLES == 2000


def test_empty_text_counts_as_a_file_name():
    g = config_global_var("")
    assert (g.filename, g.config_json) == ("", {})


@pytest.mark.parametrize("text, error", [
    ("n1_samples = 1\n", configparser.MissingSectionHeaderError),
    ("[s]\nn1_samples = 1\nn1_samples = 2\n", configparser.DuplicateOptionError),
    ("[s]\n[s]\n", configparser.DuplicateSectionError),
])
def test_malformed_file_raises_the_parsers_error(tmp_path, text, error):
    with pytest.raises(error):
        config_from(tmp_path, text)


def test_apply_unidecoding_on_text():
    assert apply_unidecoding("Cr\u00e8me br\u00fbl\u00e9e \u00c5") == "Creme brulee A"


def test_apply_unidecoding_converts_containers_in_place():
    inner = ["\u00e9t\u00e9", 5, 2.5, True, None, ("\u00e9",)]
    value = {"k\u00e9y": inner}
    assert apply_unidecoding(value) is value
    assert list(value) == ["k\u00e9y"]   # keys stay
    assert value["k\u00e9y"] is inner
    assert inner == ["ete", "5", "2.5", "True", None, ("\u00e9",)]


@pytest.mark.parametrize("value", [("\u00e9", 1), None, b"\xc3\xa9", {1, 2}])
def test_apply_unidecoding_returns_other_values_unchanged(value):
    assert apply_unidecoding(value) is value


class BadStr(int):
    def __str__(self):
        raise ValueError("no text for this number")


class Interrupting(int):
    def __str__(self):
        raise KeyboardInterrupt


class FrozenDict(dict):
    def __setitem__(self, key, value):
        raise TypeError("frozen")


def test_apply_unidecoding_failing_item_is_kept_and_loop_goes_on(capfd):
    bad = BadStr(3)
    value = [bad, "\u00e9"]
    assert apply_unidecoding(value) is value
    assert value[0] is bad and value[1] == "e"
    err = capfd.readouterr().err
    assert "Traceback" in err and "ValueError: no text for this number" in err


def test_apply_unidecoding_failing_loop_returns_the_value(capfd):
    value = FrozenDict(a="\u00e9")
    assert apply_unidecoding(value) is value
    assert value == {"a": "\u00e9"}
    assert "TypeError: frozen" in capfd.readouterr().err


def test_apply_unidecoding_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        apply_unidecoding([Interrupting(1)])
