// PanelSaveFileDialog on Win32: the common dialog's Save As, modal over the active panel.
#include "panel_win32.h"
#include "program.h"

#include <commdlg.h>

#include <cstdio>
#include <cstring>

using namespace w32panel;

// Asks the user for a file to save to and writes its full name, zero-terminated, into the caller's
// buffer. Returns 1 with a name, 0 when the user cancels and PANEL_ERR_BAD_ATTR otherwise; path is
// written only with 1.
extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    if (path == nullptr || size <= 0)
        return PANEL_ERR_BAD_ATTR;
    // The GUI thread is the one whose windows the panels are; a dialog elsewhere would
    // not be modal over them.
    HWND owner = GetActiveWindow();
    if (owner != nullptr && GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId())
        return PANEL_ERR_BAD_ATTR;
    // The dialog reads the suggested name from this buffer and writes its answer over it. The copy
    // stops one short of the end, so the last zero remains as terminator.
    wchar_t file[32768] = L"";
    if (suggested != nullptr)
        wcsncpy(file, Wide(suggested).c_str(), sizeof file / sizeof file[0] - 1);
    const std::wstring caption = Wide(title != nullptr ? title : "");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = L"CSV files (*.csv)\0*.csv\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = DWORD(sizeof file / sizeof file[0]);
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    ofn.lpstrDefExt = L"csv";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) {
        // A cancelled dialog also returns FALSE; only an extended error of 0 tells it from a
        // failure.
        const DWORD error = CommDlgExtendedError();
        if (error != 0)
            std::fprintf(stderr, "%s: the file dialog failed (error 0x%lx)\n", EngineProgramName(),
                         static_cast<unsigned long>(error));
        return error != 0 ? PANEL_ERR_BAD_ATTR : 0;
    }
    const std::string chosen = Utf8(file);
    // The terminator needs a byte too: a size of 10 takes names up to 9 bytes.
    if (chosen.size() >= size_t(size)) {
        std::fprintf(stderr, "%s: the file name chosen is too long (%zu bytes; at most %d)\n",
                     EngineProgramName(), chosen.size(), size - 1);
        return PANEL_ERR_BAD_ATTR;
    }
    std::memcpy(path, chosen.c_str(), chosen.size() + 1);
    return 1;
}
