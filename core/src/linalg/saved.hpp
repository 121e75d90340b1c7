// Saved states of the linear-algebra records, on the byte codec of saved.hpp.
// The record types declare state_size / save_state / from_state (and Lu its
// write_state / read_state); their definitions live in saved.cpp.
//
//   Lu of order n        16 n² + 24 n: factors, permutation (u64), row scales,
//                        column scales (1.0 each without equilibration)
//   SolveResidual        u64 n, u64 m, Lu state, X (n x m)
//   EigResidual          u64 n, n eigenvalues, V (n x n), n pivots (u64), scale,
//                        factor kind (0 factored, 1 singular), Lu state (the
//                        identity as placeholder after kind 1)
//   SvdvalsResidual      u64 rows, u64 cols, U (rows x k), V (cols x k), k reals σ
//
// Every size is computed with checked arithmetic: products of dimensions
// must stay below 2^60 elements and sums within 64 bits, else the state is
// invalid. Readers compare the size with the state's length before they
// allocate anything. Matrices are read and written by the codec's
// read_matrix and write_matrix.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "linalg/lu.hpp"
#include "linalg/solve.hpp"
#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is linalg/saved.hpp
