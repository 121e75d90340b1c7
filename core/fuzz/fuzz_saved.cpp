// libFuzzer target over the saved-state readers; see README.md.
#include <cstdio>

#include "cluster_exercise.hpp"
#include "channels_exercise.hpp"
#include "cylinder_exercise.hpp"
#include "lattice_exercise.hpp"
#include "linalg_exercise.hpp"
#include "mie_cyl_exercise.hpp"
#include "mie_exercise.hpp"
#include "pw_exercise.hpp"
#include "rotation_exercise.hpp"
#include "saved_exercise.hpp"

// Every reader sees the same bytes; each exercise returns nullptr when its properties hold,
// otherwise a text naming the violated one, and the chain stops at the first failure because each
// later run is guarded by failure == nullptr.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const char* failure = quorix_core::saved::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::linalg::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::lattice::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::coeffs::mie::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::rotation::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::pw::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::coeffs::mie_cyl::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::tmatrix::cylinder::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::cluster::interaction::exercise::run(input);
  if (failure == nullptr) failure = quorix_core::channels::exercise::run(input);
  // Printing before the trap leaves the violated property in the log, and the trap makes libFuzzer
  // report a crash and keep the offending input.
  if (failure != nullptr) {
    std::fprintf(stderr, "property violated: %s\n", failure);
    __builtin_trap();
  }
  return 0;
}
