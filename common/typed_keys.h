#pragma once

#include <limits>
#include <string>

#include <opencv2/core.hpp>

namespace tesmo {

// Typed reading of one optional key of a configuration section. An absent key leaves `value` as
// it is and returns false; a present key sets `value` and returns true. A key present with
// another type, or with a number outside [lo, hi] (NaN and infinities included), throws
// std::runtime_error naming the section, the key, what was expected and the value as written:
//   Key "query_size" in "live_streams" must be an integer in 1..1024, got "5"
// An integer key also takes a real number without a fractional part.
bool readKey(const cv::FileNode& section, const std::string& sectionName, const char* key,
             int& value, int lo = std::numeric_limits<int>::min(),
             int hi = std::numeric_limits<int>::max());
bool readKey(const cv::FileNode& section, const std::string& sectionName, const char* key,
             double& value, double lo = -std::numeric_limits<double>::max(),
             double hi = std::numeric_limits<double>::max());
bool readKey(const cv::FileNode& section, const std::string& sectionName, const char* key,
             float& value, float lo = -std::numeric_limits<float>::max(),
             float hi = std::numeric_limits<float>::max());
// A text key: only a string node is accepted.
bool readKey(const cv::FileNode& section, const std::string& sectionName, const char* key,
             std::string& value);

// Throws the error above for a key whose value breaks a rule the caller checks itself;
// `expected` completes "must be ..." (e.g. "a number above 0").
[[noreturn]] void refuseKey(const std::string& sectionName, const char* key,
                            const cv::FileNode& node, const std::string& expected);
// The same error with `got` as the value's description; an empty sectionName leaves the section
// out (Key "view_size" must be ..., got ...).
[[noreturn]] void refuseValue(const std::string& sectionName, const char* key,
                              const std::string& expected, const std::string& got);

// Reads a matrix node as cv::FileStorage writes one (a map of "rows", "cols", "dt" and "data",
// or of "sizes", "dt" and "data") into *m, first checking what OpenCV's reader asserts or trusts:
// a map, a known element type, sizes of at least 0 and as many numbers in "data" as they call for
// (OpenCV allocates the sizes it is given before it counts the numbers). A none node gives an
// empty matrix. Otherwise false, *m left as it was, with what the node holds in *got, e.g.
//   a 3x3 matrix of type "d" with 8 numbers in "data"
bool readMatrix(const cv::FileNode& node, cv::Mat* m, std::string* got);

// A node's value as written, for messages: a string in double quotes, a number, "a map",
// "a sequence" or "nothing".
std::string describeNode(const cv::FileNode& node);
// The same, but a sequence as its elements in brackets ("[1.5, 0]").
std::string describeValue(const cv::FileNode& node);

}  // namespace tesmo
