/*
 * Runs Base64Encode over fixed pairs covering empty input, each padding length and bytes above
 * 0x7F.
 */
#include "foundation/uBase64.h"

#include <gtest/gtest.h>

TEST(Base64, EncodeTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
      {"admin:", "YWRtaW46"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Base64Encode(in), out) << in;
}
