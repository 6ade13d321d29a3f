// The Launcher's own payload section, looked up under Wine.
#include "bin_reader/payload/payload.h"

#include <gtest/gtest.h>

namespace {

// A test executable carries no payload: the lookup finds none rather than reading past its
// sections.
TEST(PayloadBlock, EmptyWithoutAPayloadSection) { EXPECT_TRUE(payload_block().empty()); }

}  // namespace
