#pragma once

#include <cstddef>
#include <string>

namespace tesmo {

// Checks a request body before OpenCV parses it; false when OpenCV must not parse it, with the
// reason in *why. The body must be a JSON object, which starts at *start after blanks, holding at
// most 64 "[" and "{" bytes; the first number token that does not fit an int (an integer) or a
// double (a real) goes to *badNumber.
bool checkJsonBody(const std::string& body, size_t* start, std::string* why,
                   std::string* badNumber);

}  // namespace tesmo
