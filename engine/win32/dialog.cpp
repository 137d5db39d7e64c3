// PanelSaveFileDialog on Win32: the common dialog's Save As, modal over the active panel.
#include "state.h"

#include "program.h"

#include <commdlg.h>

#include <cstdio>
#include <cstring>

using namespace w32panel;

extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    // On the GUI thread only: a dialog elsewhere would not be modal over the panels.
    if (path == nullptr || size <= 0 || !onGuiThread())
        return PANEL_ERR_BAD_ATTR;
    HWND owner = GetActiveWindow();
    std::wstring file(32768, L'\0'); // the longest path Windows takes
    if (suggested != nullptr)
        wide(suggested).copy(file.data(), file.size() - 1);
    const std::wstring caption = wide(title != nullptr ? title : "");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = L"CSV files (*.csv)\0*.csv\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    ofn.lpstrDefExt = L"csv";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) {
        const DWORD error = CommDlgExtendedError();
        if (error != 0)
            std::fprintf(stderr, "%s: the file dialog failed (error 0x%lx)\n", EngineProgramName(),
                         static_cast<unsigned long>(error));
        return error != 0 ? PANEL_ERR_BAD_ATTR : 0;
    }
    const std::string chosen = utf8(file.c_str());
    if (chosen.size() >= size_t(size)) {
        std::fprintf(stderr, "%s: the file name chosen is too long (%zu bytes; at most %d)\n",
                     EngineProgramName(), chosen.size(), size - 1);
        return PANEL_ERR_BAD_ATTR;
    }
    std::memcpy(path, chosen.c_str(), chosen.size() + 1);
    return 1;
}
