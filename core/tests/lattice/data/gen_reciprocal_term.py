"""Writes reciprocal_term_table.inc: the reciprocal-space Ewald term at N = 0.

Run from this directory: python3 gen_reciprocal_term.py
Each row: kind (0 spherical, 1 cylindrical), d, l, m, k, eta, beta (3), shift
(3), cell measure, then the term, the modulus of y (the second argument of
the reduced values; 0 for the Gaussian branches) and the scale of the term:
the sum of the moduli of its order terms (the modulus of the term for the
Gaussian branches), against which the rounding of the order sum is measured.

At 40 digits, x = (beta . beta / k^2 - 1)/(2 eta^2) and E(x) = -e^(-x)/x:
- spherical d = 3: 2 pi i (-i)^l |beta|^l Y_lm(beta) E(x) / (k^(3+l) V eta^2),
  Y_lm by mpmath.spherharm;
- cylindrical d = 2: 2i (-i)^m ((beta_x + i s beta_y)/k)^|m| E(x) / (k^2 A eta^2);
- the other branches with R_n(x, y) = sum_j (y/2)^j / j! G_(n-2j)(x), G on the
  branch sheet that the sheet rule picks (sheet m: e^(-i pi s) x^(-s) (Gamma(s, x)
  + (e^(-2 pi i m s) - 1) Gamma(s)), s = n/2; no sheet: Gamma(s, x)(-x)^(-s)),
  summed over the half-integer orders (spherical d = 2, cylindrical d = 1)
  or the integer orders -j (spherical d = 1) with the coefficients written out
  from their double sums (powers 0^0 = 1, so no special case at W = 0).
"""
import math
import multiprocessing

import mpmath as mp

K_VALUES = [(2.0, 1.2), (2.5, 0.3), (1.3, 0.05)]
ETAS = [(0.8, 0.0), (1.1, 0.0), (0.9 * math.cos(0.25), 0.9 * math.sin(0.25)),
        (0.9 * math.cos(-0.6), 0.9 * math.sin(-0.6)),
        # Re(k eta) < 0: principal values (spherical d = 2), eta' = -eta (cylindrical d = 1).
        (-0.8, 0.1),
        # A small split, Re(1/(2 eta^2)) > 5.09: weighed orders and the second pass.
        (0.28, 0.0)]
SPHERICAL = [(0, 0), (1, -1), (2, 1), (3, -3), (4, 2), (5, 0), (6, -5), (7, 3), (8, -8), (9, 4), (10, 10),
             (10, -7), (10, 0)]
CYLINDRICAL = [0, 1, -1, 2, -3, 4, 5, -6, 7, -8, 10, -10]
# Reciprocal vectors, shifts and cell measures per (kind, d).
GEOMETRY = {
    (0, 3): ([(0.7, -1.9, 0.6), (2.3, 0.4, -1.1)], [(0.1, 0.2, 0.3)], 1.15),
    (1, 2): ([(0.7, -1.9, 0.0), (2.3, 0.4, 0.0)], [(0.1, 0.2, 0.0)], 0.95),
    (0, 2): ([(0.7, -1.9, 0.0), (0.9, 0.4, 0.0), (3.1, -0.2, 0.0)], [(0.13, -0.21, 0.17), (0.13, -0.21, 0.0),
                                                                      (0.1, 0.3, 1.4), (0.1, 0.3, 2.0)], 0.95),
    (0, 1): ([(0.0, 0.0, 0.9), (0.0, 0.0, -2.7)], [(0.13, -0.21, 0.17), (0.9, 0.7, 0.0), (0.0, 0.0, 0.4)], 1.3),
    (1, 1): ([(0.9, 0.0, 0.0), (-2.7, 0.0, 0.0)], [(0.13, -0.21, 0.0), (0.4, 0.0, 0.0), (0.0, 1.3, 0.0), (0.0, 2.0, 0.0)],
               1.3),
}
PI = mp.pi


def sheet_choice(k, eta, beta_par2, principal_allowed):
    """The sheet rule on doubles: None (principal) or a sheet index as a function of x."""
    k = complex(*k)
    eta = complex(*eta)
    if principal_allowed and k.real * eta.real <= k.imag * eta.imag:
        return ("principal", 0.0)
    ke2 = (k * eta) * (k * eta)
    phi = math.atan2(ke2.imag, ke2.real)
    restricted = abs(phi) + 0.5 < math.pi / 2
    t = math.tan(abs(phi) + 0.5) ** 2 if restricted else 0.0
    kappa2 = k * k - beta_par2
    if restricted and not (kappa2.real > 0 and kappa2.imag ** 2 <= kappa2.real * (kappa2.real * t)):
        return ("zero", 0.0)
    if kappa2.imag == 0:
        theta = 0.0 if kappa2.real > 0 else math.pi
    else:
        theta = math.fmod(math.atan2(kappa2.imag, kappa2.real), 2 * math.pi)
        if theta < 0:
            theta += 2 * math.pi
    return ("follow", (theta - math.pi) - phi)


def sheet_of(choice, x):
    mode, phase = choice
    if mode == "principal":
        return None
    if mode == "zero":
        return 0
    v = (phase - math.atan2(float(x.imag) if x.imag != 0 else -0.0, float(x.real))) / (2 * math.pi)
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def g_value(n, x, sheet):
    s = mp.mpf(n) / 2
    if sheet is None:
        return mp.gammainc(s, x) * (-x) ** (-s)
    if n <= 0 and n % 2 == 0:
        s += mp.mpf("1e-25")
    turn = mp.exp(-2j * PI * sheet * s)
    return mp.exp(-1j * PI * s) * x ** (-s) * (mp.gammainc(s, x) + (turn - 1) * mp.gamma(s))


def reduced(n, x, y, sheet, cache):
    total = 0
    coefficient = mp.mpf(1)
    j = 0
    while True:
        order = n - 2 * j
        if order not in cache:
            cache[order] = g_value(order, x, sheet)
        term = coefficient * cache[order]
        total += term
        if y == 0 or (j > 10 and j > 2 * abs(y) and abs(term) < mp.mpf(10) ** -35 * abs(total)):
            return total
        j += 1
        coefficient = coefficient * (y / 2) / j


def unit(m):
    return (-1j) ** m if m >= 0 else (1j) ** (-m)


def fact(n):
    return mp.factorial(n)


def term(row):
    kind, d, l, m, k, eta, beta, shift, measure = row
    mp.mp.dps = 40
    kc = mp.mpc(*k)
    e = mp.mpc(*eta)
    b = [mp.mpf(v) for v in beta]
    r = [mp.mpf(v) for v in shift]
    mu = mp.mpf(measure)
    q = (b[0] ** 2 + b[1] ** 2 + b[2] ** 2) / kc ** 2
    x = (q - 1) / (2 * e ** 2)
    if x.imag == 0:
        x = mp.mpc(x.real, -mp.mpf(10) ** -60)
    am = abs(m)
    s = -1 if m < 0 else 1
    if (kind, d) == (0, 3):
        rho = mp.sqrt(b[0] ** 2 + b[1] ** 2 + b[2] ** 2)
        y = rho ** l * mp.spherharm(l, m, mp.acos(b[2] / rho), mp.atan2(b[1], b[0]))
        big_e = -mp.exp(-x) / x
        v = 2 * PI * 1j * unit(l) * y * big_e / (kc ** (3 + l) * mu * e ** 2)
        return v, 0, abs(v)
    if (kind, d) == (1, 2):
        w = (b[0] + 1j * s * b[1]) / kc
        big_e = -mp.exp(-x) / x
        v = 2j * unit(m) * w ** am * big_e / (kc ** 2 * mu * e ** 2)
        return v, 0, abs(v)
    cache = {}
    if (kind, d) == (0, 2):
        choice = sheet_choice(k, eta, complex(beta[0] * beta[0] + beta[1] * beta[1]), True)
        sheet = sheet_of(choice, x)
        w = kc * r[2]
        p = (b[0] + 1j * s * b[1]) / kc
        y = (e * w) ** 2
        a = l - am if w != 0 else (l - am) // 2
        total = 0
        scale = 0
        for dd in range(a + 1):
            c = 0
            for n in range(dd, min(2 * dd, l - am) + 1):
                if (l - am - n) % 2:
                    continue
                c += (-w) ** (2 * dd - n) * q ** ((l - am - n) // 2) / (
                    fact(2 * dd - n) * fact(n - dd) * fact((l + am - n) // 2) * fact((l - am - n) // 2))
            c *= p ** am
            if c != 0:
                t = (2 * e ** 2) ** dd * c * reduced(1 - 2 * dd, x, y, sheet, cache)
                total += t
                scale += abs(t)
        h = total / (mp.sqrt(2) * e)
        big_b = mp.sqrt(2 * l + 1) * unit(m) * mp.sqrt(fact(l + m) * fact(l - m)) / ((-2) ** l * kc ** 2 * mu)
        return h * big_b, abs(y), scale * abs(big_b / (mp.sqrt(2) * e))
    if (kind, d) == (0, 1):
        choice = sheet_choice(k, eta, complex(beta[2] * beta[2]), False)
        sheet = sheet_of(choice, x)
        big_x = -kc * (r[0] + 1j * s * r[1])
        big_k = kc ** 2 * (r[0] ** 2 + r[1] ** 2)
        bz = b[2] / kc
        y = e ** 2 * big_k
        total = 0
        scale = 0
        for j in range(am, l + 1):
            i_sum = 0
            for p_ in range(j, min(l, 2 * j - am) + 1):
                if (p_ - am) % 2:
                    continue
                i_sum += big_k ** ((2 * j - p_ - am) // 2) * bz ** (l - p_) / (
                    fact((2 * j - p_ - am) // 2) * fact((2 * j - p_ + am) // 2) * fact(l - p_) * fact(p_ - j))
            jj = i_sum * big_x ** am
            if jj != 0:
                t = jj * (e ** 2 / 2) ** j * reduced(-2 * j, x, y, sheet, cache)
                total += t
                scale += abs(t)
        big_b = -1j * unit(l - m) * mp.sqrt((2 * l + 1) / PI) * mp.sqrt(fact(l + m) * fact(l - m)) / (2 * kc * mu)
        return total * big_b, abs(y), scale * abs(big_b)
    # cylindrical d = 1
    choice = sheet_choice(k, eta, complex(beta[0] * beta[0]), False)
    sheet = sheet_of(choice, x)
    ep = -e if k[0] * eta[0] < k[1] * eta[1] else e
    u = b[0] / kc
    big_r = kc * s * r[1]
    y = (e * big_r) ** 2
    total = 0
    scale = 0
    for bb in range(am + 1):
        c = 0
        for i in range(bb, min(am, 2 * bb) + 1):
            c += (-big_r) ** (2 * bb - i) * u ** (am - i) * fact(am) / (
                fact(2 * bb - i) * fact(am - i) * fact(i - bb) * 2 ** i)
        if c != 0:
            t = (2 * e ** 2) ** bb * c * reduced(1 - 2 * bb, x, y, sheet, cache)
            total += t
            scale += abs(t)
    h = total / (mp.sqrt(2) * ep)
    big_b = 2 * unit(m) / (mp.sqrt(PI) * kc * mu)
    return h * big_b, abs(y), scale * abs(big_b / (mp.sqrt(2) * ep))


def rows():
    out = []
    for (kind, d), (betas, shifts, measure) in GEOMETRY.items():
        waves = SPHERICAL if kind == 0 else [(abs(m), m) for m in CYLINDRICAL]
        i = 0
        for k in K_VALUES:
            for eta in ETAS:
                for beta in betas:
                    for shift in shifts:
                        # A third of the waves per input set keeps the table small.
                        for l, m in waves[i % 3::3]:
                            out.append((kind, d, l, m, k, eta, beta, shift, measure))
                        i += 1
    return out


def line(args):
    row = args
    v, ymod, scale = term(row)
    kind, d, l, m, k, eta, beta, shift, measure = row
    if v != 0 and not (mp.mpf("1e-250") < abs(v) < mp.mpf("1e250")):
        return None
    flat = [kind, d, l, m, *k, *eta, *beta, *shift, measure, float(v.real), float(v.imag), float(ymod), float(scale)]
    return "{" + ", ".join(repr(float(f)) if isinstance(f, float) or not isinstance(f, int) else str(f)
                           for f in flat) + "},"


if __name__ == "__main__":
    with multiprocessing.Pool(3) as pool:
        lines = [s for s in pool.map(line, rows()) if s]
    with open("reciprocal_term_table.inc", "w") as f:
        f.write("// Generated by gen_reciprocal_term.py; do not edit.\n" + "\n".join(lines) + "\n")
    print(len(lines))
