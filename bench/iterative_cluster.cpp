// Matrix-free sphere clusters: random non-touching spheres (radius 0.5, k0 1,
// epsilon 2.25 + 0.01i) at lmax 3 for S = 50, 100, 200, 400. Per S, in a
// fresh child process: the peak resident memory after building the cluster
// and applying the operator, against 16 N^2 bytes of one dense N x N matrix,
// and the time of one operator application (v - T C v) for 1 and for 8
// batched columns; at S = 400 also 8 threads against 1.
//   build: bench/native/run.sh is for bench/native; here
//     c++ -std=c++20 -O2 -ffp-contract=off -Icore/src bench/iterative_cluster.cpp \
//       build/dev/core/libquorix_core.a <openblas> -pthread -o build/dev/bench_iterative_cluster
//   usage: bench_iterative_cluster [threads] [repeats]
// Targets: memory(400) <= 2.5 memory(200) and < 16 N^2 / 10; one application
// of 8 columns <= 3x one of a single column; 8 threads >= 5x one at S = 400.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cluster/iterative/cluster.hpp"
#include "threads.hpp"

using namespace quorix_core;
using namespace quorix_core::cluster::iterative;

namespace {

constexpr std::uint32_t lmax = 3;
constexpr double radius = 0.5;

struct Inputs {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;
};

// S spheres placed at random in a cube of volume 8 S, none within 2.2 radii.
Inputs random_spheres(std::size_t count) {
  std::mt19937_64 rng(1234 + count);
  const double side = 2.0 * std::cbrt(double(count));
  std::uniform_real_distribution<double> u(0.0, side);
  Inputs in;
  while (in.positions.size() < count) {
    const Position p{u(rng), u(rng), u(rng)};
    bool free = true;
    for (const Position& q : in.positions) {
      const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      free = free && dx * dx + dy * dy + dz * dz > (2.2 * radius) * (2.2 * radius);
    }
    if (!free) continue;
    in.positions.push_back(p);
    in.radii.push_back(radius);
    in.epsilon.push_back({2.25, 0.01});
  }
  return in;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Seconds per application of v - T C v to `columns` columns.
double apply_seconds(const IterativeSphereCluster& c, std::size_t columns, int repeats) {
  std::vector<Complex> v(c.dimension() * columns, Complex{0.5, -0.25});
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    auto coupled = c.coupling(v, columns, false);
    if (!coupled) std::abort();
    auto scaled = c.local(std::span<const Complex>(coupled->data(), coupled->size()), false);
    if (!scaled) std::abort();
    for (std::size_t t = 0; t < v.size(); ++t) v[t] = v[t] - (*scaled)[t] * 1e-3;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void run(std::size_t count, std::size_t threads, int repeats) {
  threads::REQUESTED.store(threads);
  const Inputs in = random_spheres(count);
  auto made = IterativeSphereCluster::create(lmax, in.radii, in.epsilon, in.positions, 1.0);
  if (!made) {
    std::printf("S = %zu: %s\n", count, made.error().text().c_str());
    std::exit(1);
  }
  const IterativeSphereCluster& c = **made;
  const double one = apply_seconds(c, 1, repeats);
  const double eight = apply_seconds(c, 8, repeats);
  const double n = double(c.dimension());
  const double dense_mib = 16.0 * n * n / (1024.0 * 1024.0);
  std::printf("S = %4zu  N = %5.0f  peak %7.1f MiB (dense matrix %8.1f MiB, ratio %.3f)  apply 1 col %.4f s, "
              "8 cols %.4f s (ratio %.2f)\n",
              count, n, peak_mib(), dense_mib, peak_mib() / dense_mib, one, eight, eight / one);
  if (count == 400) {
    threads::REQUESTED.store(1);
    const double serial = apply_seconds(c, 8, repeats);
    std::printf("S = 400  8 columns: 1 thread %.4f s, %zu threads %.4f s, speed-up %.2f\n", serial, threads, eight,
                serial / eight);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  for (std::size_t count : {50u, 100u, 200u, 400u}) {
    // A fresh process per size, so that each peak is its own.
    const pid_t child = fork();
    if (child == 0) {
      run(count, threads, repeats);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
