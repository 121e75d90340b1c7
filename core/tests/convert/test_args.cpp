// The shared argument readers of the binding layer: name matches and zips.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../../python/src/args.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::ErrorKind;
using quorix_native::convert::ArrayView;
using quorix_core::StridedView;
namespace args = quorix_native::args;

// A one-dimensional view of n elements every `stride` elements of `data`
// (a negative stride starts from the end).
template <class T>
ArrayView<T> strided(const std::vector<T>& data, std::size_t n, std::ptrdiff_t stride) {
  // A negative stride starts the view at the last element of `data`, so stride -1 over 12 elements
  // reads data[11], data[10] and on; strides count elements, not bytes.
  const T* first = stride >= 0 ? data.data() : data.data() + data.size() - 1;
  return ArrayView<T>{first, {n}, {stride}};
}

// Names must match exactly, case included, and map to 0, 1 and 2 in this order.
TEST(Args, AngularFunctionNames) {
  EXPECT_EQ(*args::angular_function("legendre"), 0);
  EXPECT_EQ(*args::angular_function("pi"), 1);
  EXPECT_EQ(*args::angular_function("tau"), 2);
  for (const std::string_view name :
       {"Legendre", "PI", "tau ", " pi", "", "p", "ta", "legendr", "taux"}) {
    const auto kind = args::angular_function(name);
    ASSERT_FALSE(kind.ok()) << name;
    EXPECT_EQ(kind.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(kind.error().text(), "invalid angular function");
  }
  // An embedded NUL is part of the text, not its end.
  EXPECT_FALSE(args::angular_function(std::string_view("pi\0", 3)).ok());
}

TEST(Args, TransformNames) {
  const char* names[] = {"car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"};
  // Each transform's code is its index in `names`, so the order of that list is what is being
  // tested.
  for (std::uint8_t code = 0; code < 8; ++code) EXPECT_EQ(*args::transform(names[code]), code);
  for (const std::string_view name : {"car2cyl ", "polcar", "Car2cyl", "car2cy", "", "pol2cat", "sph2sph"}) {
    const auto code = args::transform(name);
    ASSERT_FALSE(code.ok()) << name;
    EXPECT_EQ(code.error().text(), "unknown coordinate transform");
  }
  EXPECT_FALSE(args::transform(std::string_view("car2cyl\0", 8)).ok());
}

TEST(Args, MaterialsZipThroughStrides) {
  std::vector<Complex> data;
  for (int k = 0; k < 12; ++k) data.push_back({double(k), -double(k)});
  // epsilon contiguous, mu every third element, kappa reversed.
  const auto list = args::materials(strided(data, 4, 1), strided(data, 4, 3), strided(data, 4, -1));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[i].epsilon, data[i]);
    EXPECT_EQ((*list)[i].mu, data[3 * i]);
    EXPECT_EQ((*list)[i].kappa, data[11 - i]);
  }
  // Three empty views give an empty list, not an error.
  const auto empty = args::materials(strided(data, 0, 1), strided(data, 0, 1), strided(data, 0, 1));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Non-finite entries pass; only the lengths are checked.
  const std::vector<Complex> odd = {{NAN, 0.0}, {1.0, 1.0}, {2.0, 2.0}};
  EXPECT_TRUE(args::materials(strided(odd, 3, 1), strided(odd, 3, 1), strided(odd, 3, 1)).ok());
  // Any disagreement among the three lengths fails, including only kappa being nonempty.
  for (const std::array<std::size_t, 3>& n : {std::array<std::size_t, 3>{2, 2, 3}, {3, 2, 2}, {2, 3, 2}, {0, 0, 1}}) {
    const auto bad = args::materials(strided(data, n[0], 1), strided(data, n[1], 1), strided(data, n[2], 1));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "epsilon, mu and kappa must have equal lengths");
  }
}

TEST(Args, Spheres) {
  const std::vector<double> radii = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const std::vector<Complex> permittivities = {{2.0, 0.1}, {3.0, 0.2}};
  // Two rows of three, stored column-major.
  const std::vector<double> positions = {0.0, 10.0, 1.0, 11.0, 2.0, 12.0};
  // Rows 2, columns 3, row stride 1, column stride 2: element (i, c) is positions[i + 2c], so row
  // 0 is (0, 1, 2) and row 1 is (10, 11, 12).
  const StridedView<const double> by_columns{positions.data(), 2, 3, 1, 2};
  // Radii of length 3 with two positions pass here: the core compares lengths.
  const auto spheres = args::spheres(strided(radii, 3, 2), strided(permittivities, 2, 1), by_columns);
  ASSERT_TRUE(spheres.ok());
  EXPECT_EQ(spheres->radii, (std::vector<double>{1.0, 3.0, 5.0}));
  EXPECT_EQ(spheres->permittivities, permittivities);
  ASSERT_EQ(spheres->positions.size(), 2u);
  EXPECT_EQ(spheres->positions[0], (std::array<double, 3>{0.0, 1.0, 2.0}));
  EXPECT_EQ(spheres->positions[1], (std::array<double, 3>{10.0, 11.0, 12.0}));
  // A 2 x 2 view has the wrong width and is refused with the positions message.
  const StridedView<const double> two_wide{positions.data(), 2, 2, 2, 1};
  const auto bad = args::spheres(strided(radii, 2, 1), strided(permittivities, 2, 1), two_wide);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "positions must have shape (N, 3)");
}

TEST(Args, LayerTangentsZipOneMoreMaterialThanSizes) {
  const std::vector<Complex> eps = {{1.0, 0.0}, {2.0, 0.0}};
  const std::vector<Complex> mu = {{3.0, 0.0}, {4.0, 0.0}};
  const std::vector<Complex> kappa = {{5.0, 0.0}, {6.0, 0.0}};
  // One size and two materials; kappa is reversed, so materials[1] pairs eps[1] and mu[1] with
  // kappa[0].
  const auto tangents = args::layer_tangents({0.5}, strided(eps, 2, 1), strided(mu, 2, 1), strided(kappa, 2, -1));
  ASSERT_TRUE(tangents.ok());
  EXPECT_EQ(tangents->sizes, std::vector<double>{0.5});
  ASSERT_EQ(tangents->materials.size(), 2u);
  EXPECT_EQ(tangents->materials[1].epsilon, eps[1]);
  EXPECT_EQ(tangents->materials[1].mu, mu[1]);
  EXPECT_EQ(tangents->materials[1].kappa, kappa[0]);
}

}  // namespace
