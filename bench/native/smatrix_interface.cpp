// Times interface over N channels (into blocks and records kept by the caller)
// and the pullback of every record, on the calling thread. Prints
// "value N seconds" and "pullback N seconds" (best of 3).
// The channels are those of grid() in bench/smatrix_interface.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "smatrix/interface/interface.hpp"

using namespace quorix_core;
using namespace quorix_core::smatrix;

struct Channel {
  interface::MediumWavenumbers ks;
  interface::Impedances zs;
  interface::Transverse q;
};

static Channel channel(std::size_t i) {
  const double t = static_cast<double>(i % 1000) / 1000.0;
  const double u = static_cast<double>(i % 997) / 997.0;
  Channel c;
  c.ks = {{{Complex{1.0 + t, 0.01}, Complex{1.1 + t, 0.02}}, {Complex{1.5 + u, 0.05}, Complex{1.6 + u, 0.03}}}};
  c.zs = {Complex{1.0, 0.0}, Complex{0.7 + 0.1 * t, 0.01}};
  c.q = {0.8 * t - 0.4, 0.6 * u - 0.3};
  return c;
}

template <class F>
static double best(F&& f) {
  double out = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    out = std::min(out, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::vector<Channel> channels(n);
  for (std::size_t i = 0; i < n; ++i) channels[i] = channel(i);
  std::vector<interface::InterfaceResidual> records(n);
  SMatrixBlocks s = *zero_blocks(2);
  double checksum = 0.0;
  const double value = best([&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (!interface::interface_into(channels[i].ks, channels[i].zs, channels[i].q, 2, false, s, records[i]))
        std::abort();
      checksum += s[1].data()[0].re;
    }
  });
  SMatrixBlocks c = *zero_blocks(2);
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t e = 0; e < 4; ++e) c[b].data()[e] = Complex{0.1 * (b + 1), 0.05 * e};
  double sink = 0.0;
  const double pullback = best([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto g = records[i].pullback(c);
      if (!g) std::abort();
      sink += g->q[0];
    }
  });
  std::printf("value %zu %.9g\npullback %zu %.9g\n", n, value, n, pullback + 0.0 * (sink + checksum));
}
