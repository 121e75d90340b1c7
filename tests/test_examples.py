"""The example the README names runs and prints a table a reader can check."""
import pathlib
import subprocess
import sys

import numpy as np
from scipy import special

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "first_look.py"


def test_first_look_prints_h1_with_degrees_down_and_arguments_across():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    start = lines.index("h1_l(kr)")
    kr = [float(x) for x in lines[start + 1].split("kr =")[1:]]
    assert kr == [0.5, 1.0, 2.0, 5.0, 10.0]
    for l, line in enumerate(lines[start + 2 : start + 7]):
        assert line.split()[:3] == ["l", "=", str(l)]
        shown = np.array([complex(c.replace("i", "j")) for c in line.split()[3:]])
        expected = special.spherical_jn(l, kr) + 1j * special.spherical_yn(l, kr)
        np.testing.assert_allclose(shown, expected, rtol=0, atol=1e-6)  # six decimals shown
