"""Reply texts and request-key lists of the request API."""
import pytest

from quarvo_xai import transparency_api as tr_api

NAMES = {k: v for k, v in vars(tr_api).items() if not k.startswith("__")}


def test_module_holds_texts_and_key_lists_only():
    texts = {k for k, v in NAMES.items() if type(v) is str}
    lists = {k for k, v in NAMES.items() if type(v) is list}
    assert (len(NAMES), len(texts), len(lists)) == (235, 143, 92)
    assert all(type(key) is str for k in lists for key in NAMES[k])
    assert all(k.endswith(("_KEYS_LIST", "_OPTIONS_KEYS")) for k in lists)
    assert len([k for k in lists if not NAMES[k]]) == 12


@pytest.mark.parametrize("name, text", [
    # the replies of the public call
    ("VALID_DATATYPE_DICT", "The valid datatype for this parameter is a dict"),
    ("ALL_STR_PARAM", "All the parameters should be of type string."),
    ("INVALID_KEY", "The parameter %s is invalid"),
    ("EXPLANATION_SUCCESS", "Explanation of the prediction point is as follows"),
    ("EXPLANATION_FAILURE", "Explanation of the prediction point cannot be fetched."),
    ("INTERNAL_SERVER_ERROR", "Internal Server Error"),
    # assigned twice: the second text stays
    ("DATA_HAS_MISSING_VALUES", "Dataset has missing values. Please call /qv_impute first"),
    ("IMPUTE_SUCCESS", "Imputation is successful"),
    ("MODEL_BUILD_NOT_POSSIBLE", "Model Building is not possible as the number of numeric columns after encoding "
                                 "is zero."),
    # blanks at the ends belong to the text
    ("BAD_JSON", " Bad JSON format "),
    ("TYPE_CONVERSION_FAILED", " %s could not be converted to %s "),
    ("POSSIBLE_DATATYPES", " The data types must be one of [%s, %s, %s, %s] "),
    ("VALIDATION_SUCCESS", " SYLO validation is finished"),
])
def test_reply_texts(name, text):
    assert NAMES[name] == text


def test_invalid_key_has_one_placeholder():
    assert tr_api.INVALID_KEY % "Scaler" == "The parameter Scaler is invalid"


def test_explain_option_keys_are_exact_and_shared():
    keys = tr_api.QV_EXPLAIN_OPTIONS_KEYS_LIST
    assert keys == ["record_number", "scaler"]
    assert tr_api.QV_EXPLAIN_OPTIONS_KEYS_LIST is keys
    assert "record_number" in keys and "Scaler" not in keys
    assert tr_api.QV_EXPLAIN_KEYS_LIST == ["model_id", "prediction_dataset_id", "options"]
