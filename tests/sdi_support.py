"""Stand-in configuration views for the insight module's tests."""
import numpy as np
from sklearn.tree import DecisionTreeRegressor

# The defaults of the settings the insight scorers read.
SCORING_DEFAULTS = {
    "DI_DEBUG_MODE": False,
    "SYLO_SIGMOID_SCORING": False,
    "SYLO_USER_SCORE": False,
    "SYLO_ALPHA_ACC": 0.59,
    "SYLO_BETA_ACC": 12,
    "SYLO_ALPHA_COV": 0.045,
    "SYLO_BETA_COV": 33.9,
    "SYLO_INFLATE_ACCURACY_SCORE": True,
    "SYLO_PHAT_USER_PENALTY": False,
    "SYLO_B_PHAT_BPS_01": 1.0,
    "SYLO_B_PHAT_BPS_02": 0.99,
    "SYLO_B_PHAT_BPS_03": 0.97,
    "SYLO_B_PHAT_BPS_04": 0.92,
    "SYLO_B_PHAT_BPS_05": 0.9,
    "SYLO_B_PHAT_BPS_05_PLUS": 0.88,
    "SYLO_PERCEPTION": 1.0,
    "SYLO_SCORE_OVERFITTING": True,
    "LE_SCORE_OVERFITTING": True,
    "RMSE_POWER_N": 1.0,
}


class Config:
    """Attribute view of a configuration: every entry an attribute, None for an absent name."""

    def __init__(self, **overrides):
        self.__dict__.update(SCORING_DEFAULTS)
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return None


def draws_after_inflation_fits(n_fits, seed=0):
    """The next draw of numpy's global generator after `seed` and `n_fits` default-seeded tree fits."""
    np.random.seed(seed)
    for _ in range(n_fits):
        DecisionTreeRegressor().fit([[0.0], [1.0]], [0.0, 1.0])
    return np.random.random()
