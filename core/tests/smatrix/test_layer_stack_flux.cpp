// Flux through lossless layer stacks, measured by the transmittance and
// reflectance of the stack's S-matrix: the stack numbers its media from the
// bottom, the power ports put medium 0 on the +axis side (the stack's top).
#include <gtest/gtest.h>

#include "layer_stack_fixture.hpp"
#include "smatrix/tr/powers.hpp"

namespace quorix_core::smatrix::test {
namespace {

// Lossless chiral media; medium 2 is evanescent for |q| > 1.1 (tunnelling).
StackInputs lossless_stack(std::uint64_t axis) {
  StackInputs in = chiral_stack(17, axis);
  for (Pair& k : in.ks)
    for (Complex& v : k) v.im = 0.0;
  for (Complex& z : in.zs) z.im = 0.0;
  return in;
}

// Powers (transmittance, reflectance) of each incident polarization column,
// for illumination from below (direction 0) or from above (1).
std::vector<double> powers(const StackInputs& in, const SMatrixBlocks& s, std::size_t c, std::uint64_t direction,
                           bool top_first) {
  const std::size_t m = in.ks.size();
  const std::size_t top = top_first ? m - 1 : 0, bottom = top_first ? 0 : m - 1;
  tr::TrPorts ports;
  ports.q = {in.q[c]};
  ports.modes = {{0, 0}, {0, 1}};
  ports.ks = {in.ks[top], in.ks[bottom]};
  ports.zs = {in.zs[top], in.zs[bottom]};
  ports.axis = in.axis;
  ports.direction = direction;
  ports.helicity = true;
  Matrix incident = *numerics::memory::zeros(2, 2);
  incident(0, 0) = incident(1, 1) = Complex{1.0};
  const std::size_t d = direction, r = 1 - direction;
  auto result = tr::tr({s[2 * d + d].view(), s[2 * r + d].view()}, std::move(incident), ports, false);
  EXPECT_TRUE(result.ok());
  return result.ok() ? result->powers() : std::vector<double>(4, 0.0);
}

TEST(LayerStackFlux, LosslessStacksConserveFluxPerColumn) {
  for (std::uint64_t axis : {0u, 2u}) {
    const StackInputs in = lossless_stack(axis);
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    for (std::size_t c = 0; c < in.q.size(); ++c) {
      for (std::uint64_t direction : {0u, 1u}) {
        const std::vector<double> p = powers(in, stack->s[c], c, direction, true);
        for (std::size_t column = 0; column < 2; ++column) {
          const double t = p[2 * column], r = p[2 * column + 1];
          EXPECT_NEAR(t + r, 1.0, 1e-13) << "axis " << axis << " channel " << c << " direction " << direction;
          EXPECT_GT(t, 0.0);
          EXPECT_GT(r, 0.0);
        }
      }
      // The media handed over bottom first measure flux in the wrong media.
      const std::vector<double> wrong = powers(in, stack->s[c], c, 0, false);
      EXPECT_GT(std::fabs(wrong[0] + wrong[1] - 1.0), 1e-3) << "channel " << c;
    }
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
