// Where the process tests find their child program (process_child.cpp), as UTF-8: the
// build's path on Linux, beside the test program on Windows.
#ifndef QUOREL_TESTS_PROCESS_CHILD_PATH_H
#define QUOREL_TESTS_PROCESS_CHILD_PATH_H

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

inline std::string childFolder()
{
#ifdef _WIN32
    wchar_t wide[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    std::wstring path(wide, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(size - 1));
    return utf8;
#else
    std::string path = QUOREL_PROCESS_CHILD;
    return path.substr(0, path.rfind('/') + 1);
#endif
}

inline std::string childPath()
{
#ifdef _WIN32
    return childFolder() + "process_child.exe";
#else
    return QUOREL_PROCESS_CHILD;
#endif
}

#endif
