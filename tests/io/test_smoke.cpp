/*
 * A test that passes whenever the program builds and starts.
 */
#include <gtest/gtest.h>
#include "support/support.hpp"
TEST(Smoke, Runs) { SUCCEED(); }
