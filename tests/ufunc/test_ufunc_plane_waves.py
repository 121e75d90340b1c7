"""The plane-wave ufuncs: the fallback translation phase (made from its loop
records by the test hooks) against NumPy's exp(1j k.r), its closed values and
texts."""
import numpy as np
import pytest

PLANE_ARGUMENTS = "plane translation requires finite arguments"
PLANE_OVERFLOW = "non-finite plane translation"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.fixture(scope="module")
def fallback(hooks):
    made = {}

    def get(name):
        if name not in made:
            made[name] = hooks["fallback_ufunc"](name)
        return made[name]

    return get


def test_translate_loops_in_order(fallback):
    translate = fallback("translate")
    assert translate.types == ["dddddd->D", "DDDddd->D"] and translate.signature is None
    assert translate.nin == 6 and translate.nout == 1


def test_translate_equals_the_exponential_of_the_phase(fallback):
    rng = np.random.default_rng(7)
    translate = fallback("translate")
    k = rng.uniform(-3.0, 3.0, (3, 500)) + 1j * rng.uniform(0.0, 0.5, (3, 500))
    r = rng.uniform(-5.0, 5.0, (3, 500))
    want = np.exp(1j * np.sum(k * r, axis=0))
    np.testing.assert_allclose(translate(*k, *r), want, rtol=1e-13)
    np.testing.assert_allclose(translate(*k.real, *r), np.exp(1j * np.sum(k.real * r, axis=0)), rtol=1e-13)


def test_translate_closed_values_and_texts(fallback):
    translate = fallback("translate")
    assert translate(1.0, 0.0, 0.0, np.pi, 0.0, 0.0) == pytest.approx(-1.0, abs=1e-15)
    assert translate(1j, 0.0, 0.0, 1.0, 0.0, 0.0) == pytest.approx(np.exp(-1.0), rel=1e-15)
    assert message_of(lambda: translate(1j, 0.0, 0.0, -1000.0, 0.0, 0.0)) == PLANE_OVERFLOW
    assert message_of(lambda: translate(1.0, 0.0, 0.0, np.inf, 0.0, 0.0)) == PLANE_ARGUMENTS
    assert message_of(lambda: translate(complex(0.0, np.nan), 0.0, 0.0, 1.0, 0.0, 0.0)) == PLANE_ARGUMENTS
