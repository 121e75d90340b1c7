#!/bin/sh
# Builds and runs a native benchmark against the core library of a CMake
# build directory: bench/native/run.sh eig_gmres [build-dir] [python]
# (build-dir defaults to build/dev; python must import scipy_openblas32).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
name=${1:-eig_gmres}
build=${2:-"$root/build/dev"}
python=${3:-python3}
libdir=$("$python" -c "import scipy_openblas32 as b; print(b.get_lib_dir())")
libname=$("$python" -c "import scipy_openblas32 as b; print(b.get_library(True))")
out="$build/bench_$name"
c++ -std=c++20 -O2 -ffp-contract=off -I"$root/core/src" "$here/$name.cpp" "$build/core/libquorix_core.a" \
  "$libdir/$libname" -Wl,-rpath,"$libdir" -pthread -o "$out"
"$out"
