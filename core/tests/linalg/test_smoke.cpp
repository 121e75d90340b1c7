/*
 * Builds against the linear-algebra header and checks one thread-plan value.
 */
#include <gtest/gtest.h>
#include "linalg/mod.hpp"
TEST(LinalgSmoke, Builds) { EXPECT_EQ(quorix_core::linalg::plan_factor_threads(63, 8), 1u); }
