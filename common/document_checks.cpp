#include "common/document_checks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tesmo {

bool isNumberTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

bool numberTokenFits(const std::string& token) {
  const bool bHex = token.find_first_of("xX") != std::string::npos;
  const bool bReal = !bHex && token.find_first_of(".eE") != std::string::npos;
  errno = 0;
  char* end = nullptr;
  if (bReal) {
    const double value = std::strtod(token.c_str(), &end);
    return errno == 0 && std::isfinite(value);
  }
  const long long value = std::strtoll(token.c_str(), &end, 0);
  return errno == 0 && value >= std::numeric_limits<int>::min() &&
         value <= std::numeric_limits<int>::max();
}

size_t documentNestingBound(const std::string& text) {
  size_t openers = 0;
  size_t deepestLineStart = 0;
  size_t lineStart = 0;  // length of the current line's leading run of blanks and dashes
  bool bLineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      bLineStart = true;
      lineStart = 0;
      continue;
    }
    if (bLineStart) {
      if (c == ' ' || c == '\t' || c == '-') {
        deepestLineStart = std::max(deepestLineStart, ++lineStart);
      } else {
        bLineStart = false;
      }
    }
    if (c == '[' || c == '{') {
      ++openers;
    } else if (c == '<') {
      // "</", "<!" and "<?" close an element or open none.
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next != '/' && next != '!' && next != '?') ++openers;
    }
  }
  return openers + deepestLineStart;
}

// Without recursion: a document may nest thousands of levels deep.
size_t documentDepth(const cv::FileStorage& fs) {
  std::vector<std::pair<cv::FileNode, size_t>> pending;
  for (int i = 0; !fs.root(i).isNone(); ++i) pending.emplace_back(fs.root(i), 1);
  size_t deepest = 0;
  while (!pending.empty()) {
    const cv::FileNode node = pending.back().first;
    const size_t depth = pending.back().second;
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const cv::FileNode& child : node) {
      if (child.isMap() || child.isSeq()) pending.emplace_back(child, depth + 1);
    }
  }
  return deepest;
}

namespace {

// An integer of a document's text that does not fit an int: the token, its line (from 1) and
// the int that OpenCV's parsers make of it, (int)strtol(token, 0, 0); one beyond a long
// saturates strtol, and becomes -1 (or 0 with a minus sign).
struct WideInteger {
  std::string token;
  size_t line;
  int wrapped;
  bool bSaturated;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether text[begin, end) is an integer token as a whole, as strtol with base 0 reads it.
bool isIntegerToken(const std::string& text, size_t begin, size_t end) {
  const size_t digits = begin + (text[begin] == '+' || text[begin] == '-');
  if (digits >= end || !isDigit(text[digits])) return false;
  const bool bHex = end - digits > 2 && text[digits] == '0' &&
                    (text[digits + 1] == 'x' || text[digits + 1] == 'X');
  for (size_t i = digits + (bHex ? 2 : 0); i < end; ++i) {
    if (!(bHex ? isHexDigit(text[i]) : isDigit(text[i]))) return false;
  }
  return true;
}

// Whether the integer token text[begin, end) is a decimal one (no leading 0, which makes strtol
// read octal or hexadecimal) that fits an int, told without converting it: most documents hold
// millions of numbers.
bool decimalFits(const std::string& text, size_t begin, size_t end) {
  const bool bNegative = text[begin] == '-';
  const size_t digits = begin + (bNegative || text[begin] == '+');
  if (text[digits] == '0') return false;
  const size_t n = end - digits;
  const char* const limit = bNegative ? "2147483648" : "2147483647";
  return n < 10 || (n == 10 && text.compare(digits, n, limit) <= 0);
}

// Calls visit(begin, end, line) for every integer token text[begin, end) of at least `shortest`
// characters, wherever it stands (strings and comments included).
template <typename Visit>
void forEachIntegerToken(const std::string& text, size_t shortest, Visit visit) {
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    if (!isNumberTokenChar(text[i])) continue;
    size_t end = i + 1;
    while (end < text.size() && isNumberTokenChar(text[end])) ++end;
    if (end - i >= shortest && isIntegerToken(text, i, end)) visit(i, end, line);
    i = end - 1;
  }
}

// Every integer token of `text` that does not fit an int.
std::vector<WideInteger> wideIntegers(const std::string& text) {
  // 2147483648 and 0x80000000 have 10 characters: every shorter integer token fits.
  constexpr size_t kShortestWide = 10;
  std::vector<WideInteger> wide;
  forEachIntegerToken(text, kShortestWide, [&](size_t begin, size_t end, size_t line) {
    if (decimalFits(text, begin, end)) return;
    const std::string token = text.substr(begin, end - begin);
    if (numberTokenFits(token)) return;
    errno = 0;
    const long value = std::strtol(token.c_str(), nullptr, 0);
    wide.push_back({token, line, static_cast<int>(value), errno == ERANGE});
  });
  return wide;
}

// How many integer tokens of `text` that fit an int have the value `value`.
size_t countFittingTokens(const std::string& text, int value) {
  size_t count = 0;
  forEachIntegerToken(text, 1, [&](size_t begin, size_t end, size_t) {
    const std::string token = text.substr(begin, end - begin);
    count += numberTokenFits(token) && std::strtol(token.c_str(), nullptr, 0) == value;
  });
  return count;
}

// Where an int node of a document stands: the key that holds it (the key of its sequence, for
// an element) and the keys and indices above that key, joined by "/".
struct IntPlace {
  int value = 0;
  std::string key, section;
};

// One map or sequence on the way down a document, and how far its children have been visited.
struct Level {
  cv::FileNode node;
  cv::FileNodeIterator next;
  int index;  // of the child that `next` gives
};

// The place of `leaf`, the child last visited of levels.back(), levels[0] being the root.
void describePlace(const std::vector<Level>& levels, const cv::FileNode& leaf, IntPlace* place) {
  std::vector<std::pair<std::string, bool>> path;  // each level's name, and whether an index
  for (size_t k = 1; k <= levels.size(); ++k) {
    const Level& parent = levels[k - 1];
    const cv::FileNode& node = k < levels.size() ? levels[k].node : leaf;
    path.emplace_back(parent.node.isSeq() ? std::to_string(parent.index - 1) : node.name(),
                      parent.node.isSeq());
  }
  while (!path.empty() && path.back().second) path.pop_back();
  if (path.empty()) return;
  place->key = path.back().first;
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    place->section += (k > 0 ? "/" : "") + path[k].first;
  }
}

// Calls visit(levels, node) for every int node of fs in document order, until it returns true;
// true when it did. Without recursion: a document may nest thousands of levels deep.
template <typename Visit>
bool forEachInt(const cv::FileStorage& fs, Visit visit) {
  std::vector<Level> levels;
  for (int root = 0; !fs.root(root).isNone(); ++root) {
    const cv::FileNode top = fs.root(root);
    levels.assign(1, Level{top, top.begin(), 0});
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next.remaining() == 0) {
        levels.pop_back();
        continue;
      }
      const cv::FileNode child = *level.next;
      ++level.next;
      ++level.index;
      if (child.isMap() || child.isSeq()) {
        levels.push_back(Level{child, child.begin(), 0});
      } else if (child.isInt() && visit(levels, child)) {
        return true;
      }
    }
  }
  return false;
}

// Whether fs holds as a number one of `wide`, and which: its place is in *place. For an integer
// of a long it is the first int node whose value is the int that the integer became (one that
// no int node has was part of a string or a comment). The -1 and 0 that saturated integers
// become are common values: one such integer counts only when fs holds more int nodes of its
// value than the text has tokens that give it, and its place is its line alone.
bool findWideInteger(const cv::FileStorage& fs, const std::string& text,
                     const std::vector<WideInteger>& wide, WideInteger* found, IntPlace* place) {
  std::set<int> values;
  for (const WideInteger& w : wide) {
    if (!w.bSaturated) values.insert(w.wrapped);
  }
  const auto isWrapped = [&](const std::vector<Level>& levels, const cv::FileNode& node) {
    if (values.count(static_cast<int>(node)) == 0) return false;
    place->value = static_cast<int>(node);
    describePlace(levels, node, place);
    return true;
  };
  if (!values.empty() && forEachInt(fs, isWrapped)) {
    *found = *std::find_if(wide.begin(), wide.end(), [&](const WideInteger& w) {
      return !w.bSaturated && w.wrapped == place->value;
    });
    return true;
  }
  std::set<int> counted;
  for (const WideInteger& w : wide) {
    if (!w.bSaturated || !counted.insert(w.wrapped).second) continue;
    size_t ints = 0;
    forEachInt(fs, [&](const std::vector<Level>&, const cv::FileNode& node) {
      ints += static_cast<int>(node) == w.wrapped;
      return false;
    });
    if (ints > countFittingTokens(text, w.wrapped)) {
      *found = w;
      return true;
    }
  }
  return false;
}


}  // namespace

std::string wideIntegerReason(const cv::FileStorage& fs, const std::string& text) {
  const std::vector<WideInteger> wide = wideIntegers(text);
  WideInteger w;
  IntPlace place;
  if (wide.empty() || !findWideInteger(fs, text, wide, &w, &place)) return "";
  std::string where = "line " + std::to_string(w.line);
  if (!place.key.empty()) where += ", key \"" + place.key + "\"";
  if (!place.section.empty()) where += " in \"" + place.section + "\"";
  return "the number " + w.token + " (" + where + ") does not fit";
}

}  // namespace tesmo
