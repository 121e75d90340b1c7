// Timings of the layered-sphere Mie coefficients against their references,
// printed as ratios (one thread):
//   mie for l = 1 .. 60 at x = 10 / the bare spherical_radial calls it makes
//   (the same arguments, regular then outgoing kind, once per distinct
//   argument), for one and three layers, achiral and chiral;
//   pushforward and pullback of the records / the value calls;
//   save_state + from_state of the records / a copy of the same bytes.
// Run: bench/native/run.sh mie
#include <cstdio>
#include <cstring>
#include <vector>

#include "coeffs/mie/residual.hpp"
#include "coeffs/mie/saved.hpp"
#include "special/bessel_radial.hpp"

#include "timing.hpp"

namespace {

using quorix_core::Complex;
using namespace quorix_core::coeffs::mie;
using namespace quorix_bench;

// max_l is the highest l taken for each sphere. repeats is the number of repetitions inside each
// best_time sample.
constexpr std::uint32_t max_l = 60;
constexpr int repeats = 200;

// In every setup below, materials has one entry more than sizes, and its last entry is air.
struct Setup {
  const char* name;
  std::vector<double> sizes;
  std::vector<Material> materials;
};

volatile double sink = 0.0;

void run(const Setup& s) {
  // The radial arguments mie evaluates, collected from its records.
  std::vector<Complex> arguments;
  std::vector<MieResidual> records;
  // All 60 records are built before any timing. The first l that fails prints its error and skips
  // every timing for this setup.
  for (std::uint32_t l = 1; l <= max_l; ++l) {
    auto r = mie(l, s.sizes, s.materials);
    if (!r) {
      std::printf("%s: %s\n", s.name, r.error().text().c_str());
      return;
    }
    records.push_back(std::move(r->second));
  }
  // Arguments come from the l = 1 record's interfaces only and are reused for every l. Index side
  // + 1 is pushed only when it differs from side, so each distinct argument is timed once per l.
  for (const Interface& face : records[0].interfaces)
    for (std::size_t side : {inside, outside}) {
      arguments.push_back(face.arguments[side]);
      if (!(face.arguments[side] == face.arguments[side + 1])) arguments.push_back(face.arguments[side + 1]);
    }

  // Each argument gets one regular and one outgoing call per l.
  const double radial = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (std::uint32_t l = 1; l <= max_l; ++l)
        for (const Complex& a : arguments) {
          auto j = quorix_core::special::bessel::spherical_radial(l, false, a);
          auto h = quorix_core::special::bessel::spherical_radial(l, true, a);
          sink = sink + j->value.re + h->value.re;
        }
  });
  const double value = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (std::uint32_t l = 1; l <= max_l; ++l) sink = sink + mie(l, s.sizes, s.materials)->first[0].re;
  });
  // The tangent is 0.5 on every size and one fixed material tangent on every layer.
  const std::vector<double> dx(s.sizes.size(), 0.5);
  const std::vector<Material> dm(s.materials.size(), Material{Complex(0.1, 0.2), Complex(0.05), Complex(0.01)});
  const double forward = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (const MieResidual& m : records) sink = sink + (*m.pushforward(dx, dm))[0].re;
  });
  // One cotangent block is reused for every record.
  const Block c{Complex(1.0), Complex(0.5, -0.5), Complex(0.0, 1.0), Complex(-1.0)};
  const double reverse = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (const MieResidual& m : records) sink = sink + m.pullback(c)->sizes[0];
  });
  // The bytes are saved once, outside any timing, and serve as the input of the copy baseline.
  std::vector<quorix_core::saved::Bytes> states;
  for (const MieResidual& m : records) states.push_back(*m.save_state());
  // Each repeat saves and restores every record. The ratio to copied therefore compares this round
  // trip with a plain allocation and copy of the same bytes.
  const double saved = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (const MieResidual& m : records) {
        auto bytes = m.save_state();
        sink = sink + MieResidual::from_state(*bytes)->coefficients[0].re;
      }
  });
  const double copied = best_time(5, [&] {
    for (int r = 0; r < repeats; ++r)
      for (const auto& state : states) {
        quorix_core::saved::Bytes bytes(state.size());
        std::memcpy(bytes.data(), state.data(), state.size());
        sink = sink + bytes[0];
      }
  });
  // Each printed ratio sits beside its target: value/radial, forward/value, reverse/value, then
  // saved/copied.
  std::printf("%-22s %6.2f (<= 1.5)   %6.2f (<= 0.5)   %6.2f (<= 1.0)   %6.1f\n", s.name, value / radial,
              forward / value, reverse / value, saved / copied);
}

}  // namespace

int main() {
  const Material glass{Complex(2.25, 0.01), Complex(1.0), Complex()};
  const Material coat{Complex(1.7), Complex(1.1), Complex()};
  const Material air{Complex(1.0), Complex(1.0), Complex()};
  // The chiral materials repeat glass and coat with a nonzero third parameter.
  const Material chiral{Complex(2.25, 0.01), Complex(1.0), Complex(0.1)};
  const Material chiral_coat{Complex(1.7), Complex(1.1), Complex(-0.05)};
  const Setup setups[] = {
      {"one layer, achiral", {10.0}, {glass, air}},
      {"one layer, chiral", {10.0}, {chiral, air}},
      {"three layers, achiral", {4.0, 7.0, 10.0}, {glass, coat, glass, air}},
      {"three layers, chiral", {4.0, 7.0, 10.0}, {chiral, chiral_coat, chiral, air}},
  };
  std::printf("l = 1 .. %u at x = 10, %d repeats, best of 5; ratios with their targets\n", max_l, repeats);
  std::printf("%-22s %-18s %-18s %-18s %s\n", "sphere", "mie / radial", "pushforward / mie", "pullback / mie",
              "save+restore / copy");
  for (const Setup& s : setups) run(s);
}
