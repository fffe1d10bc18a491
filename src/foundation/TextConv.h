#pragma once

#include <string>

// Narrow text is UTF-8 everywhere in the agent; wide text is what the system's
// wide-character calls take. Neither direction looks at the C locale.
std::wstring s2ws(const std::string& text);
std::string ws2s(const std::wstring& text);
