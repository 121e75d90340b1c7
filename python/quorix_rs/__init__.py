"""Native core of an electromagnetic T-matrix scattering library."""
