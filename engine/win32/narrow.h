// A text from Windows (UTF-16) as the engine keeps text: bytes in a code page, UTF-8
// unless said.
#ifndef QUOREL_ENGINE_WIN32_NARROW_H
#define QUOREL_ENGINE_WIN32_NARROW_H

#include <windows.h>

#include <string>

inline std::string narrow(const wchar_t *text, UINT codePage = CP_UTF8)
{
    if (text == nullptr)
        return {};
    const int size = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

#endif
