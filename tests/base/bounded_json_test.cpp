#include "base/bounded_json.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(BoundedJson, ReadsWithinTheLimitsAndNamesEachFailure) {
  testing::TempDir tmp;
  testing::write_file(tmp / "ok.json", "{\"a\": [1, 2], \"t\": \"x\xff" "y\"}");
  BoundedJson ok = read_json_bounded(tmp / "ok.json");
  ASSERT_EQ(ok.status, ReadStatus::ok);
  EXPECT_EQ((*ok.value)["t"], "xy");  // invalid UTF-8 dropped

  EXPECT_EQ(read_json_bounded(tmp / "missing.json").status, ReadStatus::missing);
  EXPECT_EQ(read_json_bounded(tmp.path()).status, ReadStatus::unreadable);
  testing::write_file(tmp / "bad.json", "{\"a\": ");
  EXPECT_EQ(read_json_bounded(tmp / "bad.json").status, ReadStatus::invalid);

  ReadLimits small;
  small.max_bytes = 8;
  BoundedJson big = read_json_bounded(tmp / "ok.json", small);
  EXPECT_EQ(big.status, ReadStatus::too_large);
  EXPECT_FALSE(big.value);
  EXPECT_EQ(read_text_bounded(tmp / "ok.json", 8).status, ReadStatus::too_large);
}

TEST(BoundedJson, DepthAndMemberLimits) {
  ReadLimits limits;
  limits.max_depth = 3;
  limits.max_members = 3;
  EXPECT_TRUE(parse_json_bounded("[[[1]]]", limits));
  EXPECT_FALSE(parse_json_bounded("[[[[1]]]]", limits));
  EXPECT_TRUE(parse_json_bounded(R"({"a": 1, "b": 2, "c": 3})", limits));
  EXPECT_FALSE(parse_json_bounded(R"({"a": 1, "b": 2, "c": 3, "d": 4})", limits));
  EXPECT_FALSE(parse_json_bounded("[1, 2, 3, 4]", limits));
  EXPECT_FALSE(parse_json_bounded("[[], {}, [], []]", limits));
  // The default limits take a deep but sane advisor file and refuse a hostile one.
  EXPECT_TRUE(parse_json_bounded(std::string(60, '[') + std::string(60, ']')));
  EXPECT_FALSE(parse_json_bounded(std::string(100000, '[') + std::string(100000, ']')));
  // Raw control characters pass only when asked for.
  EXPECT_FALSE(parse_json_bounded("{\"c\": \"a\nb\"}"));
  EXPECT_TRUE(parse_json_bounded("{\"c\": \"a\nb\"}", {}, {BadUtf8::drop, true}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
