// Cylindrical lattice expansion: ten positions, kz in {0, 0.4}, |m| <= 4,
// both polarizations (achiral, so they share couplings), one 2D lattice.
// One thread: `lattice_expansion` against a plain loop of evaluate_shared
// over its distinct couplings (target <= 1.1), `pushforward_impl` against a
// loop of derivatives_part contracted twice per coupling and `pullback`
// against a loop of derivatives_part (targets <= 1.2). Then all three on
// 2, 4 and N threads, speed-up beside the target 0.7 T.
// Run: bench/native/run.sh cw_lattice_expansion [build-dir]
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "cw/lattice_expansion.hpp"
#include "cw/transverse.hpp"
#include "lattice/derivatives_part.hpp"
#include "lattice/evaluate.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace {

using namespace quorix_core;
using basis::CwBasis;
using basis::Position;
using cw::expansion::LatticeExpansionResidual;
using quorix_bench::best_time;
using quorix_bench::time_once;

constexpr int repeats = 5;

// Each of the ten positions carries 2 kz values × 9 orders × 2 polarizations = 36 modes, so the
// basis has 360 modes; the modes refer to positions by index, so the positions are pushed first.
CwBasis make_basis() {
  CwBasis b;
  for (int p = 0; p < 10; ++p) {
    const double a = 0.9 * p;
    b.positions.push_back({(0.2 + 0.05 * p) * std::cos(a), (0.2 + 0.05 * p) * std::sin(a), 0.2 * p});
  }
  for (std::uint64_t p = 0; p < 10; ++p)
    for (double kz : {0.0, 0.4})
      for (std::int32_t m = -4; m <= 4; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// One coupling's sum request, prepared ahead of the floor loops.
struct Request {
  // Built per coupling as {1, order, 0}, the coupling's order taken from its key.
  lattice::WaveLabels labels;
  // The in-plane offset from destination to source, with the z difference dropped.
  std::array<double, 3> shift;
  // The transverse wavenumber of the coupling's polarization at its kz, decoded from the key's
  // stored bits.
  Complex k_rho;
};

}  // namespace

int main() {
  const CwBasis basis = make_basis();
  const cw::expansion::Wavenumbers ks{Complex{2.0, 0.05}, Complex{2.0, 0.05}};
  const lattice::cell::BlochLattice lattice =
      *lattice::cell::BlochLattice::from_array({{{1.1, 0.2, 0}, {-0.3, 0.9, 0}}}, {0.3, -0.5, 0}, 2);
  const Complex eta{};

  // One thread for the first call and for the alternating baseline timings; the later speed-ups
  // divide by these times.
  threads::request(1);
  // This call's residual supplies both the couplings the floor loops replay and the object whose
  // pushforward and pullback are timed.
  Result<cw::expansion::LatticeExpansion> first = cw::expansion::lattice_expansion(basis, basis, ks, lattice, eta);
  if (!first) {
    std::printf("lattice_expansion failed: %s\n", first.error().text().c_str());
    return 1;
  }
  // A reference into `first`, which must stay alive while the lambdas below run.
  const LatticeExpansionResidual& record = first->residual;
  std::vector<Request> requests;
  // One request per distinct coupling, so each floor loop evaluates exactly the lattice sums the
  // expansion itself needs.
  for (const cw::expansion::Coupling& c : record.couplings().entries()) {
    const Position& d = basis.positions[c.key.destination];
    const Position& s = basis.positions[c.key.source];
    requests.push_back({{1, static_cast<std::uint32_t>(c.key.order), 0},
                        {s[0] - d[0], s[1] - d[1], 0.0},
                        cw::transverse_wavenumber(ks[c.key.polarization], std::bit_cast<double>(c.key.kz_bits))});
  }

  // Constant tangents of the ten destination and source positions, the wavenumbers, the Bloch
  // vector and the lattice rows.
  const std::vector<Position> dr(10, Position{0.1, -0.2, 0.3}), ds(10, Position{-0.3, 0.05, 0.2});
  const cw::expansion::Wavenumbers dks{Complex{0.5, 0.1}, Complex{0.5, 0.1}};
  const std::vector<double> bloch{0.2, -0.1};
  const std::vector<std::vector<double>> rows{{0.1, 0.0}, {0.05, -0.2}};
  const std::size_t n = basis.modes.size();
  numerics::memory::Matrix cotangent = *numerics::memory::zeros(n, n);
  // Entries vary as sin(0.3k) + 0.5i, so the pullback works on a dense, non-uniform cotangent.
  for (std::size_t k = 0; k < cotangent.size(); ++k) cotangent.data()[k] = Complex{std::sin(0.3 * k), 0.5};

  // Shared by every call of record_floor, which overwrites only `k` per request.
  lattice::SumTangent tangent;
  tangent.shift = {0.1, 0.2, 0.0};
  tangent.bloch = {0.2, -0.1, 0.0};

  auto value = [&] { (void)cw::expansion::lattice_expansion(basis, basis, ks, lattice, eta); };
  auto push = [&] { (void)record.pushforward_impl(dr, ds, dks, bloch, rows); };
  auto pull = [&] { (void)record.pullback(cotangent); };
  auto value_floor = [&] {
    for (const Request& r : requests)
      (void)lattice::evaluate_shared<0>(r.labels, lattice, r.shift, lattice::SumPart::whole, 0, nullptr, r.k_rho, eta);
  };
  // With contract true, each coupling's derivatives are contracted twice, at +k_rho and at -k_rho,
  // giving the pushforward floor; with false, only the derivatives are made, giving the pullback
  // floor.
  auto record_floor = [&](bool contract) {
    Complex sink{};
    for (const Request& r : requests) {
      Result<lattice::Derivatives> d =
          lattice::derivatives_part(r.labels, lattice, r.shift, lattice::SumPart::whole, 0, r.k_rho, eta);
      if (contract && d) {
        tangent.k = r.k_rho;
        sink += d->pushforward(tangent);
        tangent.k = -r.k_rho;
        sink += d->pushforward(tangent);
      }
    }
    return sink;
  };

  std::printf("cylindrical lattice expansion: %zu x %zu modes, %zu distinct couplings, 2D lattice, best of %d\n", n,
              n, requests.size(), repeats);
  // Ours and the floor alternate, so that a change of the machine's load
  // falls on both.
  double value_time = 1e300, value_floor_time = 1e300, push_time = 1e300, push_floor_time = 1e300,
         pull_time = 1e300, pull_floor_time = 1e300;
  for (int r = 0; r < repeats; ++r) {
    value_time = std::min(value_time, time_once(value));
    value_floor_time = std::min(value_floor_time, time_once(value_floor));
    push_time = std::min(push_time, time_once(push));
    push_floor_time = std::min(push_floor_time, time_once([&] { (void)record_floor(true); }));
    pull_time = std::min(pull_time, time_once(pull));
    pull_floor_time = std::min(pull_floor_time, time_once([&] { (void)record_floor(false); }));
  }
  std::printf("one thread          %10s %10s %7s %7s\n", "ours ms", "floor ms", "ratio", "target");
  // Prints both times in milliseconds and the ratio ours / floor, and marks the row when the ratio
  // exceeds its target.
  const auto line = [](const char* name, double ours, double floor, double target) {
    std::printf("  %-17s %10.2f %10.2f %7.2f %7.1f%s\n", name, 1e3 * ours, 1e3 * floor, ours / floor, target,
                ours / floor <= target ? "" : "  above target");
  };
  line("lattice_expansion", value_time, value_floor_time, 1.1);
  line("pushforward", push_time, push_floor_time, 1.2);
  line("pullback", pull_time, pull_floor_time, 1.2);

  // hardware_concurrency may report 0, so at least 1 is used.
  const std::size_t most = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  std::printf("%8s %12s %12s %12s   speed-up (value, pushforward, pullback; target >= 0.7 T)\n", "threads",
              "value ms", "push ms", "pull ms");
  // One-thread times from the alternating loop; each speed-up below is base / time.
  double base[3] = {value_time, push_time, pull_time};
  // The counts 2, 4 and the machine's count run in that order, skipping any above the machine or
  // below 2; the break stops a repeat, so with 4 hardware threads the rows are 2 and 4, and with 1
  // none.
  for (const std::size_t t : {std::size_t{2}, std::size_t{4}, most}) {
    if (t > most || t < 2) continue;
    threads::request(t);
    const double times[3] = {best_time(repeats, value), best_time(repeats, push), best_time(repeats, pull)};
    std::printf("%8zu %12.2f %12.2f %12.2f   %5.2f %5.2f %5.2f (target %.1f)\n", t, 1e3 * times[0], 1e3 * times[1],
                1e3 * times[2], base[0] / times[0], base[1] / times[1], base[2] / times[2], 0.7 * double(t));
    if (t == most) break;
  }
  threads::request(0);
  return 0;
}
