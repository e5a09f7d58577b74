#include "tools/private/json_guard.h"

#include <algorithm>
#include <cctype>

#include "common/misc.h"

namespace tesmo {
namespace {

// Most "[" and "{" bytes that a request body may hold, wherever they stand. OpenCV's JSON parser
// recurses per level of nesting and overflows the stack at some tens of thousands; nesting can
// never exceed this count, and no route's body holds more than a few dozen.
constexpr size_t kMaxJsonBrackets = 64;

}  // namespace

// Checks a request body before OpenCV parses it; false when OpenCV must not parse it, with the
// reason in *why. OpenCV picks the parser by the first bytes (only "{" gives JSON; "<?xml",
// "%YAML" and anything else give parsers that nest without bound), so the body must start with
// "{" after blanks, which *start skips. OpenCV's parser and any scan of ours may disagree on what
// is a string or a comment (OpenCV skips comments and takes no escape in a key), so both checks
// below look at every byte, whatever surrounds it. The brackets are counted: brackets inside a
// string could cancel real ones in a running depth. Every number token (one that starts after a
// byte that cannot continue a number) is checked, and the first one that does not fit is put in
// *badNumber (the body is parsable all the same): an integer beyond an int would reach a route
// already wrapped, as a valid int. Digits inside a text count too; no route takes a text that
// holds a number beyond an int.
bool checkJsonBody(const std::string& body, size_t* start, std::string* why,
                   std::string* badNumber) {
  *start = body.find_first_not_of(" \t\r\n");
  if (*start == std::string::npos || body[*start] != '{') {
    *why = "not a JSON object";
    return false;
  }
  const size_t brackets = static_cast<size_t>(std::count(body.begin(), body.end(), '[') +
                                              std::count(body.begin(), body.end(), '{'));
  if (brackets > kMaxJsonBrackets) {
    *why = std::to_string(brackets) + " brackets, more than " + std::to_string(kMaxJsonBrackets);
    return false;
  }
  for (size_t i = *start; i < body.size() && badNumber->empty(); ++i) {
    const char c = body[i];
    const bool bStarts = std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-' ||
                         c == '+' || c == '.';
    if (!bStarts || isNumberTokenChar(body[i - 1])) continue;
    size_t end = i;
    while (end < body.size() && isNumberTokenChar(body[end])) ++end;
    const std::string token = body.substr(i, end - i);
    if (!numberTokenFits(token)) *badNumber = token;
    i = end - 1;
  }
  return true;
}

}  // namespace tesmo
