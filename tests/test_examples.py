"""The example the README names runs and prints tables a reader can check.

Oracles: Mie series from SciPy's spherical Bessel functions for the single
spheres and for spheres so far apart that their coupling (~ 1/(k d)) is below
the tolerance, coupled electric and magnetic dipoles for dipole spheres (lmax 1),
the optical theorem, and central differences.
"""
import contextlib
import importlib.util
import io
import pathlib
import re
import subprocess
import sys

import numpy as np

from cluster.mie_oracle import mie_ab

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "first_look.py"
PRINTED = 0.006  # nm^2: cross-sections are printed to 0.01 nm^2
SPHERE_LINE = re.compile(r"^\s*sphere (\d+): radius (\S+) nm, epsilon (\S+), centre \((.*)\) nm$")


def numbers_under(lines, start):
    """Rows of the table whose header (names, then units) is lines[start], keyed by name."""
    names = lines[start].split()
    rows = []
    for line in lines[start + 2:]:
        fields = line.split()
        if len(fields) != len(names):
            break
        rows.append(dict(zip(names, map(float, fields))))
    return rows


def clusters(text):
    """Each cluster's spheres (radius, epsilon), lmax, spectrum rows and gradient rows."""
    lines = text.splitlines()
    found = []
    for i, line in enumerate(lines):
        match = SPHERE_LINE.match(line)
        if match and match.group(1) == "0":
            found.append({"spheres": [], "spectrum": None, "gradient": None})
        if match:
            found[-1]["spheres"].append((float(match.group(2)), float(match.group(3))))
        elif "lmax = " in line:
            found[-1]["lmax"] = int(line.rsplit("lmax = ", 1)[1])
        elif line.split()[:1] == ["wavelength"]:
            found[-1]["spectrum"] = numbers_under(lines, i)
        elif line.split()[:1] == ["sphere"]:
            found[-1]["gradient"] = numbers_under(lines, i)
    return found


def mie_cross_sections(lmax, wavelength, radius, epsilon):
    """(C_ext, C_sca) of one sphere in vacuum from the textbook Mie series."""
    k0 = 2 * np.pi / wavelength
    extinction = scattering = 0.0
    for l in range(1, lmax + 1):
        a, b = mie_ab(l, k0 * radius, np.sqrt(epsilon))
        extinction += (2 * l + 1) * (a + b).real
        scattering += (2 * l + 1) * (abs(a) ** 2 + abs(b) ** 2)
    return 2 * np.pi / k0**2 * extinction, 2 * np.pi / k0**2 * scattering


def summed_mie(cluster, wavelength):
    return np.sum([mie_cross_sections(cluster["lmax"], wavelength, r, e) for r, e in cluster["spheres"]], axis=0)


def load_example():
    spec = importlib.util.spec_from_file_location("first_look", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_first_look_prints_coupled_cross_sections_the_optical_theorem_and_matching_gradients():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    found = clusters(done.stdout)
    assert [len(c["spheres"]) for c in found] == [2, 3]
    for cluster in found:
        spectrum = cluster["spectrum"]
        assert len(spectrum) >= 5
        for row in spectrum:
            singles = summed_mie(cluster, row["wavelength"])
            np.testing.assert_allclose([row["sum_ext"], row["sum_sca"]], singles, rtol=0, atol=PRINTED)
            # Lossless spheres: all that is taken from the beam is scattered.
            assert abs(row["C_ext"] - row["C_sca"]) <= 2 * PRINTED
            assert row["optical_theorem"] < 1e-12
            assert row["iterative"] < 1e-9
            assert abs(row["ratio"] - row["C_ext"] / row["sum_ext"]) < 1e-4
        # The coupling is what the example shows: the cluster is not the sum of its spheres.
        assert max(abs(row["ratio"] - 1) for row in spectrum) > 0.2
        gradient = cluster["gradient"]
        assert [row["radius"] for row in gradient] == [r for r, _ in cluster["spheres"]]
        for row in gradient:
            assert row["rel_diff"] < 1e-6
            assert abs(row["reverse"] - row["central_diff"]) <= 1e-6 * abs(row["central_diff"])


def reported(example, lmax, radii, epsilon, positions):
    """The example's report on a cluster of our choosing, parsed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        example.report("test cluster", lmax, radii, epsilon, positions)
    (cluster,) = clusters(out.getvalue())
    return cluster


def test_far_apart_spheres_scatter_and_differentiate_as_single_mie_spheres():
    """Ten centimetres apart (k d ~ 1e6) the coupling is ~1e-6: cross-sections and radius
    gradients are the single spheres' (the gradient from central differences of the SciPy series)."""
    example = load_example()
    radii, epsilon = np.array([80.0, 120.0]), np.array([6.25, 3.0]) + 0j
    positions = np.array([[0.0, 0.0, 0.0], [0.6, 0.3, 0.2]]) * 1e8  # nm
    cluster = reported(example, 5, radii, epsilon, positions)
    assert cluster["spheres"] == [(80.0, 6.25), (120.0, 3.0)] and cluster["lmax"] == 5
    for row in cluster["spectrum"]:
        singles = summed_mie(cluster, row["wavelength"])
        np.testing.assert_allclose([row["C_ext"], row["C_sca"]], singles, rtol=1e-5)
        assert abs(row["ratio"] - 1) < 1e-4
    step = 1e-4
    for row, (r, e) in zip(cluster["gradient"], cluster["spheres"]):
        up, down = (mie_cross_sections(5, example.GRADIENT_WAVELENGTH, r + s, e)[0] for s in (step, -step))
        assert abs(row["reverse"] - (up - down) / (2 * step)) <= 1e-5 * abs(row["reverse"])


def dipole_fields(k, separation, electric, magnetic):
    """(E, H) at r + separation of electric and magnetic dipoles at r (Gaussian units,
    time factor exp(-i omega t))."""
    r = np.linalg.norm(separation)
    n = separation / r
    phase = np.exp(1j * k * r)
    far, near = k * k / r, 1 / r**3 - 1j * k / r**2
    induction = far * (1 - 1 / (1j * k * r))

    def curl_free(moment):
        return phase * (far * np.cross(np.cross(n, moment), n) + (3 * n * (n @ moment) - moment) * near)

    e = curl_free(electric) - phase * induction * np.cross(n, magnetic)
    h = curl_free(magnetic) + phase * induction * np.cross(n, electric)
    return e, h


def coupled_dipole_extinction(wavelength, radii, epsilon, positions):
    """C_ext of spheres that are electric and magnetic dipoles with the Mie polarizabilities
    alpha = 3i a_1 / (2k^3), 3i b_1 / (2k^3), under E = x exp(ikz), H = y exp(ikz):
    C_ext = 4 pi k Im sum_j (E_inc(r_j)^* . p_j + H_inc(r_j)^* . m_j)."""
    k = 2 * np.pi / wavelength
    count = len(radii)
    alphas = [np.array(mie_ab(1, k * r, np.sqrt(e))) * 1.5j / k**3 for r, e in zip(radii, epsilon)]
    phases = np.exp(1j * k * positions[:, 2])
    incident = np.concatenate([np.concatenate([[f, 0, 0], [0, f, 0]]) for f in phases])  # (E, H) per sphere
    # Unknowns (p_j, m_j); rows: p_j - alpha_e E_scat(r_j) = alpha_e E_inc(r_j), and so for m_j.
    system = np.eye(6 * count, dtype=complex)
    for j in range(count):
        for i in range(count):
            if i == j:
                continue
            for column in range(6):
                moment = np.zeros(6)
                moment[column] = 1.0
                e, h = dipole_fields(k, positions[j] - positions[i], moment[:3], moment[3:])
                system[6 * j:6 * j + 3, 6 * i + column] -= alphas[j][0] * e
                system[6 * j + 3:6 * j + 6, 6 * i + column] -= alphas[j][1] * h
    driven = incident * np.concatenate([np.repeat(a, 3) for a in alphas])
    moments = np.linalg.solve(system, driven)
    return 4 * np.pi * k * np.vdot(incident, moments).imag


def test_dipole_spheres_match_coupled_electric_and_magnetic_dipoles():
    """With lmax = 1 each sphere is an electric and a magnetic dipole and the cluster is
    exactly the coupled-dipole model: an oracle for the coupling, the polarization and
    the radius gradient (central differences of the model)."""
    example = load_example()
    radii, epsilon = np.array([90.0, 100.0, 70.0]), np.array([6.25, 4.0, 9.0]) + 0j
    positions = np.array([[0.0, 0.0, 0.0], [215.0, 40.0, -30.0], [-60.0, 190.0, 90.0]])
    cluster = reported(example, 1, radii, epsilon, positions)
    coupling = []
    for row in cluster["spectrum"]:
        model = coupled_dipole_extinction(row["wavelength"], radii, epsilon, positions)
        assert abs(row["C_ext"] - model) <= PRINTED + 1e-9 * model
        coupling.append(abs(model / summed_mie(cluster, row["wavelength"])[0] - 1))
    assert max(coupling) > 0.1
    step = 1e-3
    for j, row in enumerate(cluster["gradient"]):
        shifted = [coupled_dipole_extinction(example.GRADIENT_WAVELENGTH, radii + s * np.eye(3)[j], epsilon, positions)
                   for s in (step, -step)]
        assert abs(row["reverse"] - (shifted[0] - shifted[1]) / (2 * step)) <= 1e-6 * abs(row["reverse"])
