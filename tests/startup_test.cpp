// start-up: placeholder
#include <gtest/gtest.h>
#include "core/config_reader.h"
TEST(start_bin, centre) { EXPECT_EQ(start_bin(120000000, 0, 120000000), 2046); }
