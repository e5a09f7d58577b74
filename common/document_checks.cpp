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

constexpr size_t kNone = std::string::npos;

// The line (from 1) of text[pos].
size_t lineOf(const std::string& text, size_t pos) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
}

bool startsWith(const std::string& text, size_t pos, const char* prefix) {
  return text.compare(pos, std::strlen(prefix), prefix) == 0;
}

// The format that OpenCV's reader takes `text` for, after a UTF-8 byte order mark.
enum class Format { kUnknown, kYaml, kJson, kXml };

Format formatOf(const std::string& text) {
  const size_t start = startsWith(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
  if (startsWith(text, start, "%YAML")) return Format::kYaml;
  if (startsWith(text, start, "{")) return Format::kJson;
  if (startsWith(text, start, "<?xml")) return Format::kXml;
  return Format::kUnknown;
}

// Where an XML attribute type_id="binary" (either quote, blanks around "=") stands; kNone if none.
size_t xmlBinaryAttribute(const std::string& text) {
  for (size_t at = text.find("type_id"); at != kNone; at = text.find("type_id", at + 1)) {
    size_t i = text.find_first_not_of(" \t\r\n", at + 7);
    if (i == kNone || text[i] != '=') continue;
    i = text.find_first_not_of(" \t\r\n", i + 1);
    if (i == kNone || (text[i] != '"' && text[i] != '\'')) continue;
    if (startsWith(text, i + 1, "binary") && i + 7 < text.size() && text[i + 7] == text[i]) {
      return at;
    }
  }
  return kNone;
}

// Where `text` holds a base64 node of its format, and how it is written; kNone if nowhere.
size_t base64Node(const std::string& text, std::string* marker) {
  switch (formatOf(text)) {
    case Format::kYaml:
      *marker = "!!binary";
      return text.find(*marker);
    case Format::kJson:
      *marker = "\"$base64$";
      return text.find(*marker);
    case Format::kXml:
      *marker = "type_id=\"binary\"";
      return xmlBinaryAttribute(text);
    case Format::kUnknown:
      break;
  }
  return kNone;
}

// The YAML reader's view of a text, as far as its top-level loop goes. Positions past what can be
// told with certainty (a tab, a flow collection across lines, a line the reader would step past
// the end of) give kNone: the text is then left to the parse.
class YamlStream {
 public:
  explicit YamlStream(const std::string& text) : t_(text) {}

  // The position of the "-" on which the reader would loop, and in *end where the document
  // before it ends; kNone when it would not, or when that cannot be told.
  size_t loopAt(size_t* end) const;

 private:
  size_t lineEnd(size_t i) const {
    const size_t end = t_.find('\n', i);
    return end == kNone ? t_.size() : end;
  }
  // Past blanks, line ends and comments (and with bDirectives lines from "%"): the first other
  // byte, t_.size() at the end, kNone at a tab or a carriage return.
  size_t skipBlank(size_t i, bool bDirectives) const;
  // Whether the flow brackets of t_[begin, end) close on that line, quoted text and comments
  // aside.
  bool bracketsClose(size_t begin, size_t end) const;
  // Whether t_[begin, end) begins a block collection rather than a scalar.
  bool beginsCollection(size_t begin, size_t end) const;
  // Whether the line t_[begin, end) ends with a key or a sequence item whose value is still to
  // come: the reader then looks for it on the next lines, whatever their indentation.
  bool endsOpen(size_t begin, size_t end) const;
  // Where the reader stops after the top-level block collection that starts at `start` in
  // column `indent`: the first content of a later line indented less, or as much and beginning
  // "..."; t_.size() when it runs to the end.
  size_t blockEnd(size_t start, size_t indent) const;
  // Where the reader stops after the flow collection that starts at `start`.
  size_t flowEnd(size_t start) const;
  // Where the reader stops after the document whose content starts at `i`; bFirst: the stream's
  // first document, not begun by "---".
  size_t documentEnd(size_t i, bool bFirst) const;

  const std::string& t_;
};

size_t YamlStream::skipBlank(size_t i, bool bDirectives) const {
  while (i < t_.size()) {
    const char c = t_[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '#' || (bDirectives && c == '%')) {
      i = lineEnd(i);
    } else {
      return c == '\t' || c == '\r' ? kNone : i;
    }
  }
  return i;
}

bool YamlStream::bracketsClose(size_t begin, size_t end) const {
  int depth = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = t_[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < end && t_[j] != c) j += (c == '"' && t_[j] == '\\') ? 2 : 1;
      if (j >= end) return false;
      i = j;
    } else if (c == '#' && (i == begin || t_[i - 1] == ' ')) {
      break;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth < 0) {
      return false;
    }
  }
  return depth == 0;
}

// Whether the line t_[begin, end) begins a block collection: a sequence item (the reader takes
// any "-" for one) or a key (a ":" followed by a blank or the line's end, before any comment);
// else the reader takes it for a scalar, which it refuses as a document.
bool YamlStream::beginsCollection(size_t begin, size_t end) const {
  if (t_[begin] == '-') return true;
  for (size_t i = begin; i < end && t_[i] != '#'; ++i) {
    if (t_[i] == ':' && (i + 1 == end || t_[i + 1] == ' ')) return true;
  }
  return false;
}

bool YamlStream::endsOpen(size_t begin, size_t end) const {
  for (size_t i = begin; i < end; ++i) {
    if (t_[i] == '#' && (i == begin || t_[i - 1] == ' ')) end = i;
  }
  while (end > begin && t_[end - 1] == ' ') --end;
  return end > begin && (t_[end - 1] == ':' || t_[end - 1] == '-');
}

size_t YamlStream::blockEnd(size_t start, size_t indent) const {
  size_t end = lineEnd(start);
  if (!bracketsClose(start, end) || !beginsCollection(start, end)) return kNone;
  bool bOpen = endsOpen(start, end);
  for (size_t line = end + 1; line < t_.size(); line = end + 1) {
    end = lineEnd(line);
    const size_t content = std::min(t_.find_first_not_of(' ', line), end);
    if (content < end && t_[content] == '\t') return kNone;
    if (content == end || t_[content] == '#') continue;
    const size_t column = content - line;
    if (column < indent || (column == indent && startsWith(t_, content, "..."))) {
      return bOpen ? kNone : content;
    }
    if (!bracketsClose(content, end)) return kNone;
    bOpen = endsOpen(content, end);
  }
  return t_.size();
}

size_t YamlStream::flowEnd(size_t start) const {
  int depth = 0;
  for (size_t i = start; i < t_.size(); ++i) {
    const char c = t_[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < t_.size() && t_[j] != c && t_[j] != '\n') j += (c == '"' && t_[j] == '\\') ? 2 : 1;
      if (j >= t_.size() || t_[j] != c) return kNone;
      i = j;
    } else if (c == '#') {
      return kNone;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return skipBlank(i + 1, /*bDirectives=*/false);
    }
  }
  return kNone;
}

size_t YamlStream::documentEnd(size_t i, bool bFirst) const {
  if (startsWith(t_, i, "...")) return i;
  const char c = t_[i];
  if (c == '"' || c == '\'' || c == '%') return kNone;
  if (c == '[' || c == '{') return bFirst ? kNone : flowEnd(i);
  const size_t lineStart = t_.rfind('\n', i);
  return blockEnd(i, lineStart == kNone ? i : i - lineStart - 1);
}

size_t YamlStream::loopAt(size_t* end) const {
  size_t i = skipBlank(0, /*bDirectives=*/true);
  if (i == kNone || i >= t_.size()) return kNone;
  const char c = t_[i];
  bool bFirst = true;
  if (startsWith(t_, i, "---")) {
    i += 3;
    bFirst = false;
  } else if (c != '-' && c != '_' && !std::isalnum(static_cast<unsigned char>(c))) {
    return kNone;
  }
  for (;;) {
    i = skipBlank(i, /*bDirectives=*/false);
    if (i == kNone || i >= t_.size()) return kNone;
    *end = documentEnd(i, bFirst);
    // The reader steps over three bytes there, unless the text ends on that line.
    if (*end == kNone || *end >= t_.size() || *end + 3 > lineEnd(*end) + 1) return kNone;
    if (lineEnd(*end) + 1 >= t_.size()) return kNone;
    i = skipBlank(*end + 3, /*bDirectives=*/true);
    if (i == kNone || i >= t_.size() || t_[i] != '-') return kNone;
    if (!startsWith(t_, i, "---")) return i;
    i += 3;
    bFirst = false;
  }
}

// Where an XML text ends, before a NUL byte (where the reader stops), with an attribute's "="
// and blanks: the reader then dereferences the null of the end of its text. kNone if it does not.
size_t xmlCutAttribute(const std::string& text) {
  const size_t shown = std::min(text.find('\0'), text.size());
  if (shown == 0 || formatOf(text) != Format::kXml) return kNone;
  const size_t last = text.find_last_not_of(" \t\r\n", shown - 1);
  return last != kNone && text[last] == '=' ? last : kNone;
}

}  // namespace

std::string parserTrapReason(const std::string& text) {
  const size_t cut = xmlCutAttribute(text);
  if (cut != kNone) {
    return "it ends after an attribute's \"=\" (line " + std::to_string(lineOf(text, cut)) +
           "), where OpenCV's reader would crash";
  }
  std::string marker;
  const size_t base64 = base64Node(text, &marker);
  if (base64 != kNone) {
    return "it holds a base64 node (" + marker + ", line " +
           std::to_string(lineOf(text, base64)) +
           "), which OpenCV's reader may never finish and this system does not write";
  }
  // The reader stops at a NUL byte, and reads "\r" as its own kind of line end: no guess then.
  if (formatOf(text) != Format::kYaml || text.find_first_of(std::string("\0\r", 2)) != kNone) {
    return "";
  }
  size_t end = kNone;
  const size_t loop = YamlStream(text).loopAt(&end);
  if (loop == kNone) return "";
  return "a document ends on line " + std::to_string(lineOf(text, end)) +
         " (indented less than its first line, or at \"...\"), and OpenCV's reader never gets "
         "past the \"-\" on line " + std::to_string(lineOf(text, loop)) +
         " that follows, where only \"---\" may begin the next document";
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
