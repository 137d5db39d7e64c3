// Files by UTF-8 name on Windows: each name is turned into the wide name the system's
// own calls take, so that a name outside the ANSI code page opens the file it says.
#include "files.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <io.h>

namespace {

// Up to the longest name the wide calls take without the \\?\ prefix, and a little more.
constexpr int WIDE_NAME_MAX = 1024;

bool widen(const char *text, wchar_t (&wide)[WIDE_NAME_MAX])
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, WIDE_NAME_MAX) == 0) {
        errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
        return false;
    }
    return true;
}

} // namespace

FILE *FileOpen(const char *path, const char *mode)
{
    wchar_t widePath[WIDE_NAME_MAX], wideMode[WIDE_NAME_MAX];
    if (!widen(path, widePath) || !widen(mode, wideMode))
        return nullptr;
    return _wfopen(widePath, wideMode);
}

int FileCutBack(FILE *file, long size)
{
    return _chsize(_fileno(file), size) == 0 ? 0 : -1;
}

// The same file is the same volume and file index. The name is opened for no access
// at all and shares everything, so that it never stands in the way of the writer.
int FileStillThere(FILE *file, const char *path)
{
    wchar_t widePath[WIDE_NAME_MAX];
    if (!widen(path, widePath))
        return 0;
    const HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION byFile, byName;
    if (open == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(open, &byFile))
        return 0;
    const HANDLE named =
        CreateFileW(widePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return 0;
    const BOOL looked = GetFileInformationByHandle(named, &byName);
    CloseHandle(named);
    return looked && byName.dwVolumeSerialNumber == byFile.dwVolumeSerialNumber &&
           byName.nFileIndexHigh == byFile.nFileIndexHigh &&
           byName.nFileIndexLow == byFile.nFileIndexLow;
}

int FileProgramFolder(char *folder, int size)
{
    if (folder == nullptr || size < 1) {
        errno = EINVAL;
        return -1;
    }
    folder[0] = '\0';
    wchar_t path[WIDE_NAME_MAX];
    const DWORD n = GetModuleFileNameW(nullptr, path, WIDE_NAME_MAX);
    if (n == 0 || n >= DWORD(WIDE_NAME_MAX)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    wchar_t *cut = nullptr;
    for (wchar_t *p = path; *p != L'\0'; ++p)
        if (*p == L'\\' || *p == L'/')
            cut = p;
    if (cut == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *cut = L'\0';
    if (WideCharToMultiByte(CP_UTF8, 0, path, -1, folder, size, nullptr, nullptr) == 0) {
        folder[0] = '\0';
        errno = ERANGE;
        return -1;
    }
    return 0;
}
