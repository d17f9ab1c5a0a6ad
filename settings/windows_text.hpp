#pragma once

// Text helpers shared by the Windows platform files of this library; Windows only.

#include <string>

namespace velmora::windows {

// UTF-16 text of `length` units as UTF-8 ("" for none or on failure).
std::string utf8_from_wide(const wchar_t* text, int length);

// The system's own description of an error code, as one line without the final full stop.
std::string describe_error(unsigned long code);

}  // namespace velmora::windows
