"""Efficiencies of layered spheres; written by make_layered_table.py."""
# (radii, epsilon core outward and medium last, k0, Q_ext, Q_sca)
CASES = [
    ([0.5, 1.0], [(4+0.2j), (2.25+0j), (1+0j)], 2.0, 2.4556178356767355, 2.368503319514232),
    ([0.4, 0.7, 1.2], [(1.5+0j), (6+1j), (2+0.05j), (1.44+0j)], 1.7, 1.5058795157329543, 1.1110907525711107),
    ([1.0], [(2.56+0j), (1.21+0j)], 3.1, 3.447002201139972, 3.447002201139972),
]
