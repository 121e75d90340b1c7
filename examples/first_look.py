"""Light scattered by small clusters of dielectric spheres, with derivatives.

A plane wave of unit amplitude, travelling along +z and polarized along x,
falls on a cluster of lossless dielectric spheres in vacuum (a dimer along the
polarization and a trimer in the xy plane). The incident field is expanded in
regular vector spherical waves about every sphere centre (coefficients a), the
cluster T-matrix T of all spheres with their multiple scattering is solved
directly (`sphere_cluster`), and the scattered outgoing coefficients are
p = T a. With this module's normalised waves and incident coefficients
(a_inc^H a_inc per degree = 4 pi (2l + 1)), the cross-sections are

    C_ext = -Re(a^H p) / k^2,    C_sca = p^H J p / k^2,

J the regular translations between the sphere centres (identity on each
sphere's own block: the interference of the spheres' far fields). For one
sphere they reduce to the Mie series
C_ext = (2 pi / k^2) sum_l (2l + 1) Re(a_l + b_l) and
C_sca = (2 pi / k^2) sum_l (2l + 1) (|a_l|^2 + |b_l|^2).

For a sweep of wavelengths the example prints the coupled cross-sections beside
the sums of the single spheres' Mie cross-sections, checks the optical theorem
(C_ext = C_sca without absorption) and solves the same illumination once more
with GMRES (`IterativeSphereCluster`). It then prints the gradient of C_ext
with respect to every radius, from the reverse derivative of the cluster
T-matrix, beside a central finite difference. Lengths are in nanometres.
"""
import numpy as np

import quorix_rs._native as native

WAVELENGTHS = np.arange(450.0, 801.0, 50.0)  # nm
GRADIENT_WAVELENGTH = 600.0                  # nm
DIRECTION = np.array([0.0, 0.0, 1.0])        # incidence along +z
POLARIZATION = np.array([1.0, 0.0, 0.0])     # linear, along x
FINITE_STEP = 1e-3                           # nm, step of the central differences


def modes(lmax, spheres):
    """The cluster's modes (sphere, l, m, helicity) in the order of its T-matrix."""
    return [(j, l, m, p) for j in range(spheres) for l in range(1, lmax + 1)
            for m in range(-l, l + 1) for p in (1, 0)]


def incident_coefficients(lmax, k0, positions):
    """Regular-wave coefficients of the unit plane wave about every sphere centre.

    The module expands the two helicity plane waves; the linear polarization is
    their combination c with c_0 e_0 + c_1 e_1 = POLARIZATION (e_0, e_1 orthonormal)."""
    vector = k0 * DIRECTION
    helicity_vectors = np.array([native.plane_polarization(list(vector), p, True) for p in (0, 1)])
    weights = helicity_vectors.conj() @ POLARIZATION
    columns, _ = native.plane_expansion(modes(lmax, len(positions)), positions, np.array([vector, vector]) + 0j,
                                        [0, 1], True, False)
    return columns @ weights


def far_field_overlap(lmax, k0, positions):
    """J: regular translations between the sphere centres, so that C_sca = p^H J p / k^2."""
    labels = modes(lmax, len(positions))
    centres = positions.tolist()
    overlap, _ = native.expansion(labels, labels, centres, centres, [k0, k0], True, False)
    return overlap


def extinction_and_scattering(incident, scattered, overlap, k0):
    extinction = -np.vdot(incident, scattered).real / k0**2
    scattering = np.vdot(scattered, overlap @ scattered).real / k0**2
    return extinction, scattering


def single_sphere_mie(lmax, k0, radius, epsilon):
    """Mie series of one sphere. The module's coefficient matrix M (helicity basis)
    holds -(a_l + b_l)/2 on its diagonal and -(a_l - b_l)/2 off it."""
    extinction = scattering = 0.0
    for l in range(1, lmax + 1):
        coefficients, _ = native.mie(l, np.array([k0 * radius]), np.array([epsilon, 1.0 + 0j]),
                                     np.ones(2, complex), np.zeros(2, complex))
        diagonal, off = coefficients[0, 0], coefficients[0, 1]
        a_l, b_l = -(diagonal + off), -(diagonal - off)
        extinction += (2 * l + 1) * (a_l + b_l).real
        scattering += (2 * l + 1) * (abs(a_l) ** 2 + abs(b_l) ** 2)
    return 2 * np.pi / k0**2 * extinction, 2 * np.pi / k0**2 * scattering


def cluster_extinction(lmax, k0, radii, epsilon, positions, incident):
    """C_ext of the directly solved cluster, with the context of its T-matrix."""
    t, context = native.sphere_cluster(lmax, k0, radii, epsilon, positions)
    return -np.vdot(incident, t @ incident).real / k0**2, t, context


def spectrum(lmax, radii, epsilon, positions):
    """Prints one row per wavelength; returns the largest change of C_ext at lmax + 1."""
    print(f"{'wavelength':>10} {'C_ext':>10} {'C_sca':>10} {'sum_ext':>10} {'sum_sca':>10} {'ratio':>8} "
          f"{'optical_theorem':>16} {'iterative':>10}")
    print(f"{'[nm]':>10} {'[nm^2]':>10} {'[nm^2]':>10} {'[nm^2]':>10} {'[nm^2]':>10} {'[1]':>8} {'[1]':>16} "
          f"{'[1]':>10}")
    change = 0.0
    for wavelength in WAVELENGTHS:
        k0 = 2 * np.pi / wavelength
        incident = incident_coefficients(lmax, k0, positions)
        t, _ = native.sphere_cluster(lmax, k0, radii, epsilon, positions)
        scattered = t @ incident
        overlap = far_field_overlap(lmax, k0, positions)
        extinction, scattering = extinction_and_scattering(incident, scattered, overlap, k0)
        singles = np.sum([single_sphere_mie(lmax, k0, r, e) for r, e in zip(radii, epsilon)], axis=0)
        solver = native.IterativeSphereCluster(lmax, k0, radii, epsilon, positions)
        iterated, _ = solver.solve(incident[:, None], rtol=1e-12)
        iterative = np.linalg.norm(iterated[:, 0] - scattered) / np.linalg.norm(scattered)
        theorem = abs(extinction - scattering) / extinction
        print(f"{wavelength:10.1f} {extinction:10.2f} {scattering:10.2f} {singles[0]:10.2f} {singles[1]:10.2f} "
              f"{extinction / singles[0]:8.4f} {theorem:16.1e} {iterative:10.1e}")
        finer = incident_coefficients(lmax + 1, k0, positions)
        finer_extinction, _, _ = cluster_extinction(lmax + 1, k0, radii, epsilon, positions, finer)
        change = max(change, abs(finer_extinction / extinction - 1))
    return change


def radius_gradient(lmax, radii, epsilon, positions):
    """dC_ext/dr_j by reverse mode: C_ext = -Re(a^H T a)/k^2 is real, so the cotangent
    of T is dC/dRe T + i dC/dIm T = -a a^H / k^2; the incident a does not depend on r."""
    k0 = 2 * np.pi / GRADIENT_WAVELENGTH
    incident = incident_coefficients(lmax, k0, positions)
    _, _, context = cluster_extinction(lmax, k0, radii, epsilon, positions, incident)
    reverse = context.pullback(-np.outer(incident, incident.conj()) / k0**2)[1]
    print(f"gradient of C_ext at {GRADIENT_WAVELENGTH:g} nm with respect to each radius")
    print(f"{'sphere':>6} {'radius':>8} {'reverse':>14} {'central_diff':>14} {'rel_diff':>9}")
    print(f"{'':>6} {'[nm]':>8} {'[nm^2/nm]':>14} {'[nm^2/nm]':>14} {'[1]':>9}")
    for j, radius in enumerate(radii):
        step = FINITE_STEP * np.eye(len(radii))[j]
        up = cluster_extinction(lmax, k0, radii + step, epsilon, positions, incident)[0]
        down = cluster_extinction(lmax, k0, radii - step, epsilon, positions, incident)[0]
        central = (up - down) / (2 * FINITE_STEP)
        print(f"{j:>6} {radius:8.1f} {reverse[j]:14.6f} {central:14.6f} "
              f"{abs(reverse[j] - central) / abs(central):9.1e}")


def report(title, lmax, radii, epsilon, positions):
    print(title)
    for j, (r, e, x) in enumerate(zip(radii, epsilon, positions)):
        centre = ", ".join(f"{c:.1f}" for c in x + 0.0)  # + 0.0: no -0.0
        print(f"  sphere {j}: radius {r:g} nm, epsilon {e.real:g}, centre ({centre}) nm")
    print(f"  plane wave along +z, polarized along x, unit amplitude; lmax = {lmax}")
    print()
    change = spectrum(lmax, radii, epsilon, positions)
    print(f"C_ext changes by at most {change:.1e} (relative) when lmax is raised to {lmax + 1}")
    print()
    radius_gradient(lmax, radii, epsilon, positions)
    print()


LEGEND = """\
C_ext, C_sca     extinction and scattering cross-sections of the coupled cluster
sum_ext, sum_sca the same summed over the spheres alone (Mie series)
ratio            C_ext / sum_ext: the effect of the coupling
optical_theorem  |C_ext - C_sca| / C_ext, zero for lossless spheres
iterative        |p_GMRES - p_direct| / |p_direct|, scattered coefficients of both solvers
"""


def main():
    print(__doc__.splitlines()[0])
    print()
    print(LEGEND)
    gap = 20.0
    report("dimer along the polarization, gap 20 nm", 6, np.array([100.0, 100.0]), np.array([6.25, 6.25]) + 0j,
           np.array([[-100.0 - gap / 2, 0, 0], [100.0 + gap / 2, 0, 0]]))
    side = 230.0
    angles = np.pi / 2 + 2 * np.pi / 3 * np.arange(3)
    corners = side / np.sqrt(3) * np.stack([np.cos(angles), np.sin(angles), np.zeros(3)], axis=1)
    report("trimer of unequal spheres in the xy plane, centres 230 nm apart", 6, np.array([90.0, 100.0, 110.0]),
           np.array([6.25, 4.0, 6.25]) + 0j, corners)


if __name__ == "__main__":
    main()
