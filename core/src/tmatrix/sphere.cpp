/*
 * Builds the block-diagonal T-matrix of a layered sphere by evaluating the Mie coefficients once
 * per degree and copying each 2 x 2 result into all 2l + 1 (l, m) blocks of that degree. The
 * per-degree Mie records, the radii and k0 are kept in a SphereResidual. The pushforward turns
 * radius, material and k0 tangents into size-parameter tangents, pushes them through every Mie
 * record and places the resulting blocks the same way. The pullback runs the adjoint: it sums each
 * degree's blocks, applies the Mie pullback, then applies the chain rule of x_i = k0 r_i. The
 * saved state is written and read in one fixed field order, and its size is computed from the
 * header counts before any body is read.
 */
#include "tmatrix/sphere.hpp"

#include <cmath>

#include "coeffs/mie/saved.hpp"
#include "sw/modes.hpp"

namespace quorix_core::tmatrix::sphere {

namespace codec = quorix_core::saved;
namespace mie_saved = coeffs::mie::saved;
using coeffs::mie::Block;
using coeffs::mie::MieGradient;

namespace {

// Block index of (l, m = -l) and the number of (l, m) blocks below degree l.
std::size_t first_block(std::uint32_t l) { return std::size_t(l) * l - 1; }

// Writes the 2 x 2 block t (column-major, t(p, q) at p + 2 q) into every
// (l, m) block of degree l: polarization 1 at row and column 2b, 0 at 2b + 1.
void place(Matrix& out, std::uint32_t l, const Block& t) {
  // Blocks of degree l are contiguous, 2l + 1 of them starting at first_block(l), and block b owns
  // the square at rows and columns 2b and 2b + 1; for l = 1 this fills rows and columns 0 to 5.
  const std::size_t first = first_block(l);
  for (std::size_t b = first; b < first + 2 * std::size_t(l) + 1; ++b) {
    const std::size_t i = 2 * b;
    // Row and column 2b carry polarization 1, so the first diagonal entry takes t[3] = t(1, 1) and
    // the second takes t[0] = t(0, 0).
    out(i, i) = t[3];          // (1, 1)
    out(i + 1, i) = t[2];      // (0, 1)
    out(i, i + 1) = t[1];      // (1, 0)
    out(i + 1, i + 1) = t[0];  // (0, 0)
  }
}

bool all_finite(std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// A material passes only when epsilon, mu and kappa are all finite.
bool all_finite(std::span<const Material> materials) {
  for (const Material& m : materials)
    if (!numerics::is_finite(m.epsilon) || !numerics::is_finite(m.mu) || !numerics::is_finite(m.kappa)) return false;
  return true;
}

Error invalid_cotangent() { return Error::invalid(cotangent_text); }

}  // namespace

// Each degree l adds 2l + 1 blocks of two modes, and the sum of 2l + 1 over l = 1 .. lmax is lmax
// (lmax + 2); for lmax = 2 that is 2 * 2 * 4 = 16 rows.
std::size_t SphereResidual::dimension() const noexcept {
  const std::size_t lmax = mie_records.size();
  return 2 * lmax * (lmax + 2);
}

Result<std::pair<Matrix, SphereResidual>> sphere(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                 std::span<const Material> materials) {
  // k0 and lmax are checked before anything is allocated or evaluated; the layer checks happen
  // later, inside the Mie evaluation, on the size parameters.
  if (!std::isfinite(k0) || !(k0 > 0.0)) return Error::invalid(k0_text);
  if (lmax < 1 || lmax > coeffs::mie::max_degree) return Error::invalid(sw::lmax_text);

  SphereResidual record;
  // try_reserve reports a failed allocation as an error value, so the copies and push_back calls
  // that follow stay within the reserved capacity.
  if (auto st = numerics::memory::try_reserve(record.radii, radii.size()); !st) return std::move(st).error();
  record.radii.assign(radii.begin(), radii.end());
  record.k0 = k0;
  std::vector<double> sizes;
  if (auto st = numerics::memory::try_reserve(sizes, radii.size()); !st) return std::move(st).error();
  // The Mie code works on x_i = k0 r_i, so k0 = 2 and r = 0.5 give x = 1; the record keeps k0 and
  // the radii rather than the sizes, and both derivative methods rebuild the chain rule from them.
  for (double r : radii) sizes.push_back(k0 * r);

  // One Mie evaluation per degree; its coefficients fill the degree's 2l + 1 blocks.
  std::vector<Block> blocks;
  if (auto st = numerics::memory::try_reserve(blocks, lmax); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(record.mie_records, lmax); !st) return std::move(st).error();
  // Degree l lands at index l - 1 of both blocks and mie_records; a failure at any degree aborts
  // the call, so no partial record is returned.
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    auto evaluated = coeffs::mie::mie(l, sizes, materials);
    if (!evaluated) return std::move(evaluated).error();
    blocks.push_back(evaluated->first);
    record.mie_records.push_back(std::move(evaluated->second));
  }

  const std::size_t n = record.dimension();
  // Only place writes into the zero matrix, so every entry outside the diagonal 2 x 2 blocks stays
  // zero.
  auto t = numerics::memory::zeros(n, n);
  if (!t) return std::move(t).error();
  for (std::uint32_t l = 1; l <= lmax; ++l) place(*t, l, blocks[l - 1]);
  return std::pair<Matrix, SphereResidual>(std::move(*t), std::move(record));
}

Result<Matrix> SphereResidual::pushforward(std::span<const double> radius_tangents,
                                           std::span<const Material> material_tangents, double k0_tangent) const {
  const std::size_t n = radii.size();
  // There is one more material tangent than there are radii, the same n + 1 count that the
  // pullback returns for epsilon, mu and kappa.
  if (radius_tangents.size() != n || material_tangents.size() != n + 1 || !all_finite(radius_tangents) ||
      !all_finite(material_tangents))
    return Error::invalid(coeffs::mie::layer_tangents_text);
  if (!std::isfinite(k0_tangent)) return Error::invalid(k0_tangent_text);

  std::vector<double> size_tangents;
  if (auto st = numerics::memory::try_reserve(size_tangents, n); !st) return std::move(st).error();
  // Product rule for x_i = k0 r_i: with k0 = 2, r = 0.5, k0' = 0.1 and r' = 0.01 the tangent is
  // 0.05 + 0.02 = 0.07.
  for (std::size_t i = 0; i < n; ++i) size_tangents.push_back(k0_tangent * radii[i] + k0 * radius_tangents[i]);

  std::vector<Block> blocks;
  if (auto st = numerics::memory::try_reserve(blocks, mie_records.size()); !st) return std::move(st).error();
  // Each degree's record yields the 2 x 2 tangent of its coefficients, which is copied into all of
  // that degree's blocks exactly as in sphere.
  for (const MieResidual& record : mie_records) {
    auto dt = record.pushforward(size_tangents, material_tangents);
    if (!dt) return std::move(dt).error();
    blocks.push_back(*dt);
  }
  const std::size_t dim = dimension();
  auto out = numerics::memory::zeros(dim, dim);
  if (!out) return std::move(out).error();
  for (std::uint32_t l = 1; l <= lmax(); ++l) place(*out, l, blocks[l - 1]);
  return out;
}

Result<SphereGradient> SphereResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t dim = dimension();
  if (cotangent.rows != dim || cotangent.cols != dim || !numerics::all_finite(cotangent)) return invalid_cotangent();

  const std::size_t n = radii.size();
  MieGradient sum = MieGradient::zeros(n);
  for (std::uint32_t l = 1; l <= lmax(); ++l) {
    // The degree's cotangent: its (l, m) blocks summed in increasing m.
    Block c{};
    const std::size_t first = first_block(l);
    // One T_l fills all 2l + 1 blocks, so its cotangent is the sum of theirs; entries outside the
    // blocks depend on no input and are never read.
    for (std::size_t b = first; b < first + 2 * std::size_t(l) + 1; ++b) {
      const std::size_t i = 2 * b;
      c[3] += cotangent(i, i);
      c[2] += cotangent(i + 1, i);
      c[1] += cotangent(i, i + 1);
      c[0] += cotangent(i + 1, i + 1);
    }
    // The Mie pullback returns cotangents of the n sizes and of the n + 1 epsilon, mu and kappa
    // entries; these accumulate across all degrees.
    auto g = mie_records[l - 1].pullback(c);
    if (!g) return std::move(g).error();
    for (std::size_t i = 0; i < n; ++i) sum.sizes[i] += g->sizes[i];
    for (std::size_t i = 0; i <= n; ++i) {
      sum.epsilon[i] += g->epsilon[i];
      sum.mu[i] += g->mu[i];
      sum.kappa[i] += g->kappa[i];
    }
  }

  SphereGradient out;
  // Starting at -0.0 leaves the k0 cotangent at -0.0 when there are no radii; any added term turns
  // it into an ordinary sum.
  out.k0 = -0.0;
  out.radii.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Adjoint of x_i = k0 r_i: the k0 cotangent collects g_i r_i and radius i gets k0 g_i. For
    // example g = 3, r = 0.5 and k0 = 2 give 1.5 toward k0 and 6 for that radius.
    out.k0 += sum.sizes[i] * radii[i];
    out.radii[i] = k0 * sum.sizes[i];
  }
  out.epsilon = std::move(sum.epsilon);
  out.mu = std::move(sum.mu);
  out.kappa = std::move(sum.kappa);
  return out;
}

Result<std::uint64_t> SphereResidual::state_size(std::uint64_t lmax, std::uint64_t n) {
  // lmax of 0 or above the Mie limit is rejected. The total is 24 header bytes (lmax, n, k0), 8
  // bytes per radius and one Mie body per degree, so lmax = 2 and n = 1 give 24 + 8 + 2 (184 +
  // 1048) = 2496.
  if (lmax == 0 || lmax > coeffs::mie::max_degree) return codec::invalid();
  auto body = mie_saved::state_size(n);
  if (!body) return body;
  return codec::StateSize().add(24).add(n, codec::real_bytes).add(lmax, *body).total();
}

void SphereResidual::write_state(saved::Bytes& buffer) const {
  // This field order is the one read_state expects: the two counts, k0, the radii, then the Mie
  // bodies of degrees 1 .. lmax.
  codec::write_usize(buffer, mie_records.size());
  codec::write_usize(buffer, radii.size());
  codec::write_f64(buffer, k0);
  for (double r : radii) codec::write_f64(buffer, r);
  for (const MieResidual& record : mie_records) mie_saved::write_state(record, buffer);
}

Result<SphereResidual> SphereResidual::read_state(saved::Reader& reader) {
  const std::size_t available = reader.remaining();
  // The 16 bytes of the two counts are checked before they are dereferenced. The full size those
  // counts imply is checked before anything is reserved, so a corrupt count fails without a large
  // allocation.
  if (available < 16) return codec::invalid();
  const std::uint64_t lmax = *reader.usize();
  const std::uint64_t n = *reader.usize();
  auto size = state_size(lmax, n);
  if (!size) return std::move(size).error();
  if (available < *size) return codec::invalid();

  SphereResidual record;
  record.k0 = *reader.f64();
  if (auto st = numerics::memory::try_reserve(record.radii, n); !st) return std::move(st).error();
  for (std::uint64_t i = 0; i < n; ++i) record.radii.push_back(*reader.f64());
  if (auto st = numerics::memory::try_reserve(record.mie_records, lmax); !st) return std::move(st).error();
  for (std::uint64_t l = 0; l < lmax; ++l) {
    // Each body must hold the header's n interfaces.
    saved::Reader ahead = reader;
    auto count = ahead.usize();
    if (!count || *count != n) return codec::invalid();
    auto body = mie_saved::read_state(reader);
    if (!body) return std::move(body).error();
    record.mie_records.push_back(std::move(*body));
  }
  return record;
}

Result<saved::Bytes> SphereResidual::save_state() const {
  auto size = state_size(mie_records.size(), radii.size());
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  write_state(*buffer);
  return buffer;
}

Result<SphereResidual> SphereResidual::from_state(std::span<const std::uint8_t> state) {
  saved::Reader reader(state);
  auto record = read_state(reader);
  if (!record) return record;
  // Unlike read_state, from_state needs the span to hold exactly one body, so reader.finish judges
  // whether the input ended there.
  if (auto done = reader.finish(); !done) return std::move(done).error();
  return record;
}

std::vector<std::size_t> degree_indices(std::uint32_t lmax) {
  std::vector<std::size_t> out;
  // lmax = 2 gives 0, 0, 0, 1, 1, 1, 1, 1: three blocks of degree 1, then five of degree 2, lmax
  // (lmax + 2) entries in all.
  for (std::uint32_t l = 1; l <= lmax; ++l) out.insert(out.end(), 2 * std::size_t(l) + 1, std::size_t(l - 1));
  return out;
}

}  // namespace quorix_core::tmatrix::sphere
