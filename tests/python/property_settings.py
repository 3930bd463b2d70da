"""The settings the property tests run under: WENDLEMOOR_PROPERTY_EXAMPLES examples per test
(300 by default), derandomized so a CI run is repeatable unless WENDLEMOOR_PROPERTY_RANDOM is set."""
import os

from hypothesis import HealthCheck, settings

EXAMPLES = int(os.environ.get("WENDLEMOOR_PROPERTY_EXAMPLES", "300"))
PROPERTY_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not os.environ.get("WENDLEMOOR_PROPERTY_RANDOM"),
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
