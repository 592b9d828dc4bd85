"""The reply messages of qv_explain that the tests compare with."""

SUCCESS = "Explanation of the prediction point is as follows"
FAILURE = "Explanation of the prediction point cannot be fetched."
NO_OUTCOME = "Outcome is not present in training data columns"
INTERNAL = "Internal Server Error"
BEYOND = "'record_number' in the 'options' parameter has values more than number of rows in the prediction dataset."
