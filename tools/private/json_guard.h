#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tesmo {

// What checkJsonBody finds in a request body.
struct JsonBodyCheck {
  // Why OpenCV must not parse the body; empty when it may.
  std::string refusal;
  // Where the JSON object starts, after blanks (OpenCV takes a text for JSON by its first byte).
  size_t start = 0;
  // The first number token that does not fit an int (an integer) or a double (a real); empty
  // when every one fits. The body is parsable all the same.
  std::string badNumber;
  // Whether the scan followed the body as OpenCV's JSON parser reads it, to the end of its
  // object; `values` then holds the number tokens and flags ("true", "false") that the parser
  // reads, in the document's order.
  bool bFollowed = false;
  std::vector<std::string> values;
};

// Checks a request body before OpenCV parses it. Refused: a body that is not a JSON object, one
// holding a NUL byte or more than 64 "[" and "{" bytes (OpenCV's parser recurses per level of
// nesting), and one with a string value that OpenCV reads as base64 data (it begins with
// "$base64$"), on which its parser may never finish. Numbers are looked at outside strings, keys
// and comments, as OpenCV's parser reads them (a key ends at the next double quote, without
// escapes; a value string takes backslash escapes): a name or a text may hold any digits. Where
// the body leaves that parser's grammar (it then fails to parse, or reads what follows the top
// object), every byte counts: a number token anywhere, and "$base64$" after any double quote.
JsonBodyCheck checkJsonBody(const std::string& body);

// Checks the document that OpenCV parsed from a body that checkJsonBody let through, `root`
// being its top-level map: false when it holds another count of numbers and flags than the scan
// followed (*why says so), or a real that is not finite, such as ".inf" or ".nan" (*badNumber
// names it).
bool checkParsedJson(const cv::FileNode& root, const JsonBodyCheck& check, std::string* why,
                     std::string* badNumber);

}  // namespace tesmo
