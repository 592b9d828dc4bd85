"""The reply messages of qv_explain that the tests compare with, and a spy on what it hands the engine."""
import contextlib


SUCCESS = "Explanation of the prediction point is as follows"
FAILURE = "Explanation of the prediction point cannot be fetched."
NO_OUTCOME = "Outcome is not present in training data columns"
INTERNAL = "Internal Server Error"
BEYOND = "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset."


@contextlib.contextmanager
def handed_frames():
    """While the block runs, a spy on the engine's entry: the dict it yields receives the training and test frames
    that qv_explain hands the engine (none where the request was refused before)."""
    from quarvo_xai import quarvo

    handed = {}
    engine = quarvo.call_explainable_ai

    def spy(train_data, outcome, test_data, *args):
        handed.update(train=train_data, test=test_data)
        return engine(train_data, outcome, test_data, *args)

    quarvo.call_explainable_ai = spy
    try:
        yield handed
    finally:
        quarvo.call_explainable_ai = engine
