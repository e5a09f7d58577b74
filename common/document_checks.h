#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

// Checks of a document's text, before and after OpenCV's FileStorage parses it, for what its
// readers do not check themselves. Each says why a document fails, or gives an empty text (0 for
// the counts) when it passes. Pure functions of their arguments; any thread.

namespace tesmo {

// An upper bound of how deep OpenCV's FileStorage readers nest in `text`, whatever they take for
// a string or a comment: every "[" and "{" byte, every "<" that may open an XML element, plus the
// longest run of blanks and sequence dashes that begins a line (YAML block nesting).
size_t documentNestingBound(const std::string& text);

// The deepest nesting of maps and sequences in fs (the top-level map counting as one), every
// document of a YAML stream counted.
size_t documentDepth(const cv::FileStorage& fs);

// Why OpenCV 4.6's reader would crash on `text` or never return from parsing it, for the patterns
// known to do so; empty when the text holds none (other loops are left to the caller's deadline):
// - an XML text that ends (before any NUL byte) with an attribute's "=" and blanks, as a cut
//   file may: the reader dereferences a null pointer;
// - a base64 node, in any format ("!!binary" in YAML, a string starting "$base64$" in JSON, an
//   element of type_id "binary" in XML): the reader loops on malformed base64 headers, and none
//   of this system's writers makes such nodes;
// - in YAML, a "-" that does not begin "---" where the reader looks for the next document, after
//   a document's top-level collection ends before the text does (at a line indented less than
//   the collection, or at "..."), e.g. "%YAML:1.0\n  a: 3\nn---\nc".
std::string parserTrapReason(const std::string& text);

// Whether `c` may continue a number token as OpenCV's parsers read one (strtol with base 0 or
// strtod: signs, digits, hexadecimal digits, points and exponents).
bool isNumberTokenChar(char c);

// Whether a number token keeps its value when OpenCV's parsers read it: an integer (decimal, or
// hexadecimal after "0x") is kept as an int, modulo 2^32 (4294967396 would become 100), and a
// real as a double (1e400 would become infinity).
bool numberTokenFits(const std::string& token);

// Why fs, parsed from `text`, cannot be trusted with its integers: it holds as a number an integer
// of the text that does not fit an int (OpenCV's parsers keep it modulo 2^32, or saturated, and the
// typed readers would see a valid value). The reason names the token, its line and its key, e.g.
//   the number 4294967996 (line 6, key "view_size" in "tesmo_gen/1") does not fit
std::string wideIntegerReason(const cv::FileStorage& fs, const std::string& text);

}  // namespace tesmo
