#!/usr/bin/env bash
# Builds the core and the dense linear-algebra benchmark, then runs it:
#   bash bench/linalg_bench.sh [threads] [repeats]
# Needs the Python environment that builds the package (scipy-openblas32).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target quorix_core -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" >/dev/null
lib_dir=$(python3 -c "import scipy_openblas32 as b; print(b.get_lib_dir())")
c++ -std=c++20 -O2 -ffp-contract=off -Icore/src bench/linalg_bench.cpp build/bench/core/libquorix_core.a \
  "$lib_dir/libscipy_openblas.so" -Wl,-rpath,"$lib_dir" -pthread -o build/bench/linalg_bench
build/bench/linalg_bench "$@"
