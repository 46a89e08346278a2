#include <gtest/gtest.h>
#include "shred.h"
TEST(placeholder, builds) { EXPECT_STREQ(shred_last_error(), "No error"); }
