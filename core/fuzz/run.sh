#!/usr/bin/env bash
# Builds the saved-state fuzz target (libFuzzer with ASan and UBSan, needs
# clang) and runs it for a bounded time:
#   core/fuzz/run.sh [seconds]        (default 60)
# Inputs are at most 4096 bytes, so no reader may need more than a few
# kilobytes; -malloc_limit_mb=1 turns any larger single allocation into a
# reported failure. The corpus grows in build/fuzz/corpus.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../src"
out="${QUORIX_FUZZ_DIR:-$here/../../build/fuzz}"
mkdir -p "$out/corpus"

# The linear-algebra states also need the dense kernels: LAPACK and BLAS
# from the scipy-openblas32 wheel, as in the CMake build.
python="${PYTHON:-python3}"
libdir=$("$python" -c "import scipy_openblas32 as b; print(b.get_lib_dir())")
libname=$("$python" -c "import scipy_openblas32 as b; print(b.get_library(True))")

clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$src" \
  "$here/fuzz_saved.cpp" "$src/saved.cpp" "$src/basis.cpp" "$src/error.cpp" \
  "$src/numerics/memory.cpp" "$src/numerics/complex.cpp" \
  "$src/linalg/saved.cpp" "$src/linalg/eig.cpp" "$src/linalg/svd.cpp" "$src/linalg/lapack.cpp" \
  "$src/linalg/planning.cpp" "$src/linalg/schedule.cpp" "$src/linalg/products.cpp" \
  "$src/linalg/equilibration.cpp" "$src/linalg/lu.cpp" "$src/linalg/solve.cpp" \
  "$src/threads.cpp" "$src/text.cpp" "$src/threads/worker_pool.cpp" "$src/numerics/fpmode.cpp" \
  "$src/lattice/saved.cpp" "$src/lattice/cell/bloch_lattice.cpp" "$src/lattice/cell/reduction.cpp" \
  "$src/lattice/geometry/cell_vectors.cpp" "$src/lattice/geometry/reduce_basis.cpp" \
  "$src/coeffs/material.cpp" "$src/coeffs/mie/interface.cpp" "$src/coeffs/mie/derivatives.cpp" \
  "$src/coeffs/mie/saved.cpp" \
  "$src/rotation/saved.cpp" "$src/rotation/readers.cpp" "$src/rotation/coupling.cpp" \
  "$src/rotation/derivatives.cpp" "$src/special/wigner/small_d_matrix.cpp" \
  "$src/pw/saved.cpp" "$src/pw/field.cpp" "$src/pw/field_kernels.cpp" "$src/pw/polarization.cpp" \
  "$src/pw/expand.cpp" "$src/pw/expand_kernels.cpp" "$src/pw/expand_derivatives.cpp" "$src/pw/permute.cpp" \
  "$src/coeffs/mie_cyl/side.cpp" "$src/coeffs/mie_cyl/coefficients.cpp" "$src/coeffs/mie_cyl/derivatives.cpp" \
  "$src/coeffs/mie_cyl/saved.cpp" "$src/tmatrix/cylinder/blocks.cpp" "$src/tmatrix/cylinder/derivatives.cpp" \
  "$src/tmatrix/cylinder/saved.cpp" "$src/special/bessel_radial.cpp" "$src/special/bessel.cpp" \
  "$src/special/cbessel/cbessel.cpp" "$src/special/gamma_function.cpp" \
  "$src/cluster/interaction/local_matrix.cpp" "$src/cluster/interaction/factor.cpp" \
  "$src/cluster/interaction/residuals.cpp" "$src/cluster/interaction/state.cpp" \
  "$src/channels/channel.cpp" "$src/channels/arrays.cpp" "$src/channels/derivatives.cpp" \
  "$src/channels/state.cpp" "$src/special/legendre.cpp" "$src/special/factorial.cpp" \
  "$src/special/ferrers.cpp" "$src/special/ferrers_reflection.cpp" \
  "$libdir/$libname" -Wl,-rpath,"$libdir" -pthread \
  -o "$out/fuzz_saved"

"$out/fuzz_saved" "$out/corpus" "$here/seeds" \
  -max_total_time="${1:-60}" -max_len=4096 -malloc_limit_mb=1 -rss_limit_mb=1024 \
  -print_final_stats=1
