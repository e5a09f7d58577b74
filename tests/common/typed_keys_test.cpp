#include "common/typed_keys.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/yaml.h"

namespace {

using tesmo::testing_util::Memory;

// Reads key "v" of a one-key section into `value` (within `range` if given); returns the value
// read, "absent" or the error text.
template <typename T, typename... Range>
std::string ReadAs(const std::string& yaml, T value, Range... range) {
  cv::FileStorage fs = Memory("s: { " + yaml + " }\n");
  try {
    if (!tesmo::readKey(fs["s"], "s", "v", value, range...)) return "absent";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(ReadKey, TypesRangesAndMessages) {
  const std::string kInt = "Key \"v\" in \"s\" must be an integer in 1..1024, got ";
  const std::string kReal = "Key \"v\" in \"s\" must be a finite number in 0..10, got ";
  const struct {
    const char* yaml;
    std::string asInt, asDouble;  // read as int in 1..1024 and as double in 0..10
  } cases[] = {
      {"v: 5", "5", "5"},
      {"v: 8.0", "8", "8"},
      {"v: \"5\"", kInt + "\"5\"", kReal + "\"5\""},
      {"v: 2.5", kInt + "2.5", "2.5"},
      {"v: 5000", kInt + "5000", kReal + "5000"},
      {"v: .nan", kInt + "nan", kReal + "nan"},
      {"w: 1", "absent", "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAs(c.yaml, 0, 1, 1024), c.asInt) << c.yaml;
    EXPECT_EQ(ReadAs(c.yaml, 0.0, 0.0, 10.0), c.asDouble) << c.yaml;
  }
  // A text takes only a string; unbounded readers name only the type; a float refuses what
  // overflows it.
  EXPECT_EQ(ReadAs("v: \"5\"", std::string()), "5");
  EXPECT_EQ(ReadAs("v: 8.0", std::string()), "Key \"v\" in \"s\" must be a text, got 8");
  EXPECT_EQ(ReadAs("w: 1", std::string()), "absent");
  EXPECT_EQ(ReadAs("v: {}", 0), "Key \"v\" in \"s\" must be an integer, got a map");
  // An integer beyond an int is told the whole range.
  EXPECT_EQ(ReadAs("v: 1e10", 0, 0),
            "Key \"v\" in \"s\" must be an integer in 0..2147483647, got 10000000000");
  EXPECT_EQ(ReadAs("v: 1e300", 0.f),
            "Key \"v\" in \"s\" must be a finite number, got 1.0000000000000001e+300");
  EXPECT_EQ(ReadAs("v: -1e300", 0.0), "-1e+300");
}

}  // namespace
