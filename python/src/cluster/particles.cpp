// `particle_cluster`, `cylindrical_particle_cluster` and their shared
// `ParticleClusterContext`.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cluster/block_tangents.hpp"
#include "cluster/group.hpp"
#include "cluster/particles.hpp"
#include "cluster/sequences.hpp"
#include "family.hpp"

namespace quorix_native::cluster {

namespace {

namespace particles_core = quorix_core::cluster::particles;
using quorix_core::Matrix;
using particles_core::ParticleClusterResidual;

// Raised by `_state_spec` for an empty size list.
inline constexpr const char* empty_sizes_text = "invalid cluster derivative state";

// Hooks for `family::Context`: one context type is shared by the spherical and cylindrical
// builders, and `record` is bound to the spherical one.
struct ParticleClusterFamily {
  static constexpr const char* context_name = "ParticleClusterContext";
  static constexpr py::Text record_doc =
      "particle_cluster(local, modes, positions, ks, helicity)\n--\n\nRecord a particle-cluster T-matrix, "
      "spherical basis: `cluster::particle_cluster`.";
  static constexpr py::Text cylindrical_doc =
      "cylindrical_particle_cluster(local, modes, positions, ks, helicity)\n--\n\nRecord a particle-cluster "
      "T-matrix, cylindrical basis: `cluster::cylindrical_particle_cluster`.";
  // `cylindrical` selects the mode type and the core builder at compile time.
  template <bool cylindrical>
  static py::Ref record_in(py::Call& call);
  static py::Ref record(py::Call& call) { return record_in<false>(call); }
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, local, positions, ks)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(local_sizes, cylindrical)\n--\n\n";
  static py::Ref state_spec(py::Call& call) {
    BlockSizes sizes;
    bool cylindrical = false;
    if (!call.parse(sizes, cylindrical)) return {};
    // A cluster has at least one particle: the interaction section's text,
    // ahead of the expansion section's.
    if (sizes.sizes.empty()) return context::error(quorix_core::Error::invalid(empty_sizes_text));
    // For example, sizes {6, 6} with cylindrical false give the byte length of a two-particle
    // spherical record.
    auto length = context::value(ParticleClusterResidual::state_size(sizes.sizes, cylindrical));
    if (!length) return {};
    return py::to_python(std::uint64_t(*length));
  }
};

using ParticleCluster = family::Context<ParticleClusterFamily, ParticleClusterResidual>;

// Parses the local blocks, modes, positions, the wavenumber pair and the helicity flag, and copies
// each local array into an owned matrix. It then pairs modes with positions into a basis and
// builds the cluster in `context::detached`.
template <bool cylindrical>
py::Ref ParticleClusterFamily::record_in(py::Call& call) {
  LocalArrays local;
  std::conditional_t<cylindrical, CwClusterModes, SwClusterModes> modes;
  ClusterPositions positions;
  WavenumberPair ks;
  bool helicity = false;
  if (!call.parse(local, modes, positions, ks, helicity)) return {};
  std::vector<Matrix> blocks;
  blocks.reserve(local.arrays.size());
  for (auto& array : local.arrays) {
    // The first bad block ends the call, with an error naming "local".
    auto block = convert::from_array(std::move(array), "local");
    if (!block) return {};
    blocks.push_back(std::move(*block));
  }
  auto basis = convert::basis_of(std::move(modes.modes), std::move(positions.positions));
  auto made = context::detached(
      [blocks = std::move(blocks), basis = std::move(basis), ks = ks.values, helicity]() mutable {
        // Only the chosen builder is compiled into each instantiation.
        if constexpr (cylindrical) {
          return particles_core::cylindrical_particle_cluster(std::move(blocks), basis, ks, helicity);
        } else {
          return particles_core::particle_cluster(std::move(blocks), basis, ks, helicity);
        }
      });
  if (!made) return {};
  // X is converted before the residual is moved into the context.
  py::Ref value = convert::matrix(made->interaction().interacting());
  return ParticleCluster::recorded(std::move(value), std::move(*made));
}

// Takes one tangent per local block, a real P x 3 position tangent with P the block count, and a
// length-2 complex wavenumber tangent.
py::Ref ParticleClusterFamily::pushforward(py::Call& call) {
  const ParticleClusterResidual& record = py::payload<ParticleClusterResidual>(call.self());
  LocalTangents local;
  convert::RealTangent positions;
  convert::Cotangent ks;
  if (!call.parse(local, positions, ks)) return {};
  const auto& blocks = record.interaction().factor().local();
  auto dlocal = block_tangents(local.tangents, blocks);
  if (!dlocal) return {};
  // There is one position row per block; e.g. 3 blocks need a 3 x 3 position tangent.
  const std::uint64_t count = blocks.blocks().size();
  auto dpositions_view = convert::finite_tangent(positions, std::array{count, std::uint64_t{3}});
  if (!dpositions_view) return {};
  // Rows are copied as three doubles each, with errors naming "position tangent".
  auto dpositions = context::value(convert::read_rows<double, 3>(dpositions_view->matrix(), "position tangent"));
  if (!dpositions) return {};
  auto dks_view = convert::finite_tangent(ks, std::array{std::uint64_t{2}});
  if (!dks_view) return {};
  // The second entry is read one stride after the first, so a strided 1-D tangent reads correctly.
  const quorix_core::basis::Wavenumbers dks{dks_view->data[0], dks_view->data[dks_view->strides[0]]};
  // The core pushforward runs on owned copies; only `record` is borrowed.
  auto dx = context::detached([&record, dl = std::move(*dlocal), dp = std::move(*dpositions), dks] {
    return record.pushforward(dl, dp, dks);
  });
  if (!dx) return {};
  return convert::owned_matrix(std::move(*dx));
}

py::Ref ParticleClusterFamily::pullback(py::Call& call) {
  const ParticleClusterResidual& record = py::payload<ParticleClusterResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must have X's n x n shape.
  const std::size_t n = record.interaction().interacting().rows();
  auto c = convert::matrix_cotangent(cotangent, n, n);
  if (!c) return {};
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c); });
  if (!g) return {};
  // Holds one local gradient per block, in block order; PyList_SET_ITEM takes over each reference,
  // hence `release`.
  py::Ref blocks = py::Ref::steal(PyList_New(Py_ssize_t(g->local.size())));
  if (!blocks) return {};
  for (std::size_t k = 0; k < g->local.size(); ++k) {
    py::Ref block = convert::owned_matrix(std::move(g->local[k]));
    if (!block) return {};
    PyList_SET_ITEM(blocks.get(), Py_ssize_t(k), block.release());
  }
  // The position gradients become a P x 3 array and the two wavenumber gradients a length-2
  // complex array.
  py::Ref positions = numpy::adopt_rows(std::move(g->positions));
  if (!positions) return {};
  std::vector<quorix_core::Complex> ks(g->ks.begin(), g->ks.end());
  const std::array shape{std::uint64_t{2}};
  // The tuple follows the pushforward arguments: blocks, positions, ks.
  return py::tuple(std::move(blocks), std::move(positions), convert::to_array(std::move(ks), shape));
}

}  // namespace

PyMethodDef particle_cluster_function() { return ParticleCluster::record_function(); }
// The cylindrical builder shares the context type but gets its own function entry, made from
// `record_in<true>` with `cylindrical_doc`.
PyMethodDef cylindrical_particle_cluster_function() {
  return py::function<ParticleClusterFamily::record_in<true>, ParticleClusterFamily::cylindrical_doc>();
}
py::ClassBase& particle_cluster_class() { return ParticleCluster::type; }

}  // namespace quorix_native::cluster
