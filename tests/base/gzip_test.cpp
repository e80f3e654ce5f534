// gzip and Base64 of payloads, and the sorted-key one-line JSON form.
#include "base/gzip.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

TEST(Gzip, RoundTripsAndRefusesDamage) {
  const std::string text = std::string(3000, 'a') + "黄金 XAUUSD";
  // The 3000 equal letters guarantee that the packed form is smaller. The Chinese characters show
  // that bytes above 127 survive the round trip.
  const std::string packed = gzip_compress(text, 6);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(gzip_decompress(packed), text);
  // Half of the packed bytes lack the end of the stream, so the result is empty and not the part
  // that could be unpacked.
  EXPECT_FALSE(gzip_decompress(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(gzip_decompress("not gzip"));
  // The unpacked text is 3000 + 6 + 7 = 3013 bytes, far over the cap of 100.
  EXPECT_FALSE(gzip_decompress(packed, 100));  // grows beyond the cap
}

TEST(Base64, EncodesWithPaddingAndDecodesOnlyValidText) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  // The lengths 0 to 4 cover each padding: one byte over a group of three gives "==", two give
  // "=", none gives no padding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_decode(c.coded), c.plain);
  }
  // Three characters are not a full group of four. The next text has a valid length of eight, so
  // its refusal rests on the '!'.
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(base64_decode("Zm9v!A=="));
}

TEST(JsonLine, SortedKeysAtEveryDepthKeepTheLineSeparators) {
  const Json v = Json::parse(R"({"b": 1, "a": {"d": 2.0, "c": "é"}, "A": [{"z": null, "y": true}]})");
  // Sorting goes by byte value, so "A" (65) comes before "a" (97). Maps inside arrays are sorted
  // too, while array elements keep their places.
  EXPECT_EQ(dump_line(v, false, true), R"({"A": [{"y": true, "z": null}], "a": {"c": "é", "d": 2.0}, "b": 1})");
  EXPECT_EQ(dump_line(v), R"({"b": 1, "a": {"d": 2.0, "c": "é"}, "A": [{"z": null, "y": true}]})");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
