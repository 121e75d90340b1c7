// The reference tables of one-channel interfaces (data/gen_interface.py).
#pragma once

namespace quorix_core::smatrix::test {

struct InterfaceCase {
  double ks[8];
  double zs[4];
  double q[2];
  int axis;
  double r[32];
};

struct FresnelCase {
  double n[4];
  double q[2];
  int axis;
  double below[8];  // r_s, t_s, r_p, t_p
  double above[8];
};

#include "smatrix/data/interface_table.inc"

}  // namespace quorix_core::smatrix::test
