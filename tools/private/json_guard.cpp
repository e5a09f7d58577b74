#include "tools/private/json_guard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/document_checks.h"

namespace tesmo {
namespace {

// Most "[" and "{" bytes that a request body may hold, wherever they stand. OpenCV's JSON parser
// recurses per level of nesting and overflows the stack at some tens of thousands; nesting can
// never exceed this count, and no route's body holds more than a few dozen.
constexpr size_t kMaxJsonBrackets = 64;

// What begins a string value that OpenCV's JSON parser decodes as base64 data.
const char* const kBase64Prefix = "$base64$";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A body read as OpenCV's JSON parser reads it, line by line: between tokens blanks, line ends
// (a CR there ends the line's reading: the parser goes on after the next LF) and comments ("//"
// to the end of the line, "/*" to "*/"); maps of keys in double quotes that
// end at the next double quote (no escapes, no byte below a blank) and whose items may be empty
// between commas; sequences; string values with backslash escapes that end on their line;
// numbers (a sign, a digit or a point first); "true" and "false". Recursive, once per level of
// nesting: the body holds at most kMaxJsonBrackets levels.
//
//   JsonReading reading(body);
//   if (reading.read(start)) use(reading.values());
class JsonReading {
 public:
  explicit JsonReading(const std::string& body) : body_(body) {}

  // Reads the object at `start` and checks that only blanks and comments follow it; false where
  // the body leaves the grammar above, or at a string value of base64 data.
  bool read(size_t start) {
    pos_ = start;
    return readMap() && !skipBlanks() && pos_ == body_.size();
  }
  // The number tokens and flags read, in order.
  const std::vector<std::string>& values() const { return values_; }
  // Whether the reading stopped at a string value that the parser decodes as base64 data.
  bool base64() const { return bBase64_; }

 private:
  bool at(char c) const { return pos_ < body_.size() && body_[pos_] == c; }

  // Moves to the next token; false at the end of the body, or at a byte or comment that the
  // parser refuses there.
  bool skipBlanks() {
    while (pos_ < body_.size()) {
      const unsigned char c = static_cast<unsigned char>(body_[pos_]);
      if (c == ' ' || c == '\t' || c == '\n') {
        ++pos_;
      } else if (c == '\r') {
        // The parser goes on at the next line: the rest of this one is not read.
        pos_ = std::min(body_.find('\n', pos_), body_.size());
      } else if (c == '/' && pos_ + 1 < body_.size() && body_[pos_ + 1] == '/') {
        pos_ = std::min(body_.find_first_of("\r\n", pos_), body_.size());
      } else if (c == '/' && pos_ + 1 < body_.size() && body_[pos_ + 1] == '*') {
        const size_t end = body_.find("*/", pos_ + 2);
        if (end == std::string::npos) return false;
        pos_ = end + 2;
      } else {
        return c >= ' ' && c != '/';
      }
    }
    return false;
  }

  bool readMap() {
    ++pos_;
    for (;;) {
      if (!skipBlanks()) return false;
      if (at('"')) {
        if (!readKey() || !skipBlanks() || !at(':')) return false;
        ++pos_;
        if (!skipBlanks() || !readItem()) return false;
      }
      if (!skipBlanks() || !(at('}') || at(','))) return false;
      if (body_[pos_++] == '}') return true;
    }
  }

  bool readSeq() {
    ++pos_;
    for (;;) {
      if (!skipBlanks()) return false;
      if (!at(']') && !readItem()) return false;
      if (!skipBlanks() || !(at(']') || at(','))) return false;
      if (body_[pos_++] == ']') return true;
    }
  }

  bool readItem() {
    const char c = body_[pos_];
    if (c == '{') return readMap();
    if (c == '[') return readSeq();
    if (c == '"') return readString();
    if (isDigit(c) || c == '-' || c == '+' || c == '.') return readToken(isNumberTokenChar);
    return readToken(isAlpha) && (values_.back() == "true" || values_.back() == "false");
  }

  bool readKey() {
    const size_t begin = ++pos_;
    while (pos_ < body_.size() && static_cast<unsigned char>(body_[pos_]) >= ' ' &&
           body_[pos_] != '"') {
      ++pos_;
    }
    if (!at('"') || pos_ == begin) return false;  // unended or empty
    ++pos_;
    return true;
  }

  bool readString() {
    if (body_.compare(pos_ + 1, std::strlen(kBase64Prefix), kBase64Prefix) == 0) {
      bBase64_ = true;
      return false;
    }
    for (++pos_; pos_ < body_.size(); ++pos_) {
      const char c = body_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return false;
      if (c == '\\') {
        if (++pos_ == body_.size() || std::strchr("\\\"'nrtbf", body_[pos_]) == nullptr) {
          return false;
        }
      }
    }
    return false;
  }

  // A number token (the longest run that may continue a number) or a word, kept in values_.
  bool readToken(bool (*continues)(char)) {
    const size_t begin = pos_;
    while (pos_ < body_.size() && continues(body_[pos_])) ++pos_;
    values_.push_back(body_.substr(begin, pos_ - begin));
    return pos_ > begin;
  }

  const std::string& body_;
  size_t pos_ = 0;
  std::vector<std::string> values_;
  bool bBase64_ = false;
};

// The first number token anywhere in `body` from `start` on that does not fit, whatever the
// bytes around it; empty when none. A token starts after a byte that cannot continue a number.
std::string firstBadNumberAnywhere(const std::string& body, size_t start) {
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    const bool bStarts = isDigit(c) || c == '-' || c == '+' || c == '.';
    if (!bStarts || (i > 0 && isNumberTokenChar(body[i - 1]))) continue;
    size_t end = i;
    while (end < body.size() && isNumberTokenChar(body[end])) ++end;
    const std::string token = body.substr(i, end - i);
    if (!numberTokenFits(token)) return token;
    i = end - 1;
  }
  return std::string();
}

// Appends the numbers and flags (int and real nodes) under `node` to *leaves, in order.
void collectNumbers(const cv::FileNode& node, std::vector<cv::FileNode>* leaves) {
  if (node.isInt() || node.isReal()) {
    leaves->push_back(node);
  } else if (node.isMap() || node.isSeq()) {
    for (const cv::FileNode& child : node) collectNumbers(child, leaves);
  }
}

}  // namespace

JsonBodyCheck checkJsonBody(const std::string& body) {
  JsonBodyCheck check;
  check.start = body.find_first_not_of(" \t\r\n");
  const size_t brackets = static_cast<size_t>(std::count(body.begin(), body.end(), '[') +
                                              std::count(body.begin(), body.end(), '{'));
  if (check.start == std::string::npos || body[check.start] != '{') {
    check.refusal = "not a JSON object";
  } else if (body.find('\0') != std::string::npos) {
    check.refusal = "a NUL byte";
  } else if (brackets > kMaxJsonBrackets) {
    check.refusal =
        std::to_string(brackets) + " brackets, more than " + std::to_string(kMaxJsonBrackets);
  }
  if (!check.refusal.empty()) return check;

  JsonReading reading(body);
  check.bFollowed = reading.read(check.start);
  const bool bBase64 = reading.base64() ||
                       (!check.bFollowed && body.find('"' + std::string(kBase64Prefix)) !=
                                                std::string::npos);
  if (bBase64) {
    check.refusal = "a string of base64 data (\"" + std::string(kBase64Prefix) +
                    "...\"), which OpenCV's parser may never finish";
  } else if (check.bFollowed) {
    check.values = reading.values();
    const auto bad = std::find_if(check.values.begin(), check.values.end(),
                                  [](const std::string& token) { return !numberTokenFits(token); });
    if (bad != check.values.end()) check.badNumber = *bad;
  } else {
    check.badNumber = firstBadNumberAnywhere(body, check.start);
  }
  return check;
}

bool checkParsedJson(const cv::FileNode& root, const JsonBodyCheck& check, std::string* why,
                     std::string* badNumber) {
  std::vector<cv::FileNode> leaves;
  collectNumbers(root, &leaves);
  if (check.bFollowed && leaves.size() != check.values.size()) {
    *why = "OpenCV read " + std::to_string(leaves.size()) + " numbers and flags where " +
           std::to_string(check.values.size()) + " were checked";
    return false;
  }
  for (size_t i = 0; i < leaves.size(); ++i) {
    const double value = leaves[i].isReal() ? leaves[i].real() : 0.0;
    if (std::isfinite(value)) continue;
    *badNumber = check.bFollowed ? check.values[i] : cv::format("%g", value);
    return false;
  }
  return true;
}

}  // namespace tesmo
