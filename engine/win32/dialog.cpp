// PanelSaveFileDialog and PanelOpenFileDialog on Win32: the common dialogs' Save As and
// Open, modal over the active panel.
#include "state.h"

#include "core/file_filter.h"
#include "core/one_line.h"
#include "program.h"

#include <commdlg.h>

#include <cstdio>
#include <cstring>

using namespace w32panel;

namespace {

enum class Choice { SAVE, OPEN };

// The common dialog's list of filters: each a name and its patterns (joined by ';'),
// each ended by a 0, the list by another.
void addFilter(std::wstring &list, const std::string &name, const std::string &patterns)
{
    list += wide(name);
    list += L'\0';
    list += wide(patterns);
    list += L'\0';
}

// The dialog of either kind: `filter` (panel.h's form, never NULL here) lists its files
// first, all files second; `suggested` is the name a save dialog starts with, and
// `extension` the one it adds to a name typed without one.
int askForFile(Choice choice, const char *title, const char *filter, const char *suggested,
               const wchar_t *extension, char *path, int size)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    // On the GUI thread only: a dialog elsewhere would not be modal over the panels.
    if (path == nullptr || size <= 0 || !onGuiThread())
        return PANEL_ERR_BAD_ATTR;
    std::wstring filters;
    if (filter[0] != '\0') {
        engine::FileFilter parsed;
        std::string why;
        if (!engine::parseFileFilter(filter, parsed, why)) {
            std::fprintf(stderr, "%s: file dialog: the filter \"%s\" is malformed: %s\n",
                         EngineProgramName(), engine::oneLine(filter).c_str(), why.c_str());
            return PANEL_ERR_BAD_ATTR;
        }
        std::string shown = parsed.description + " (", patterns;
        for (const std::string &p : parsed.patterns) {
            shown += (patterns.empty() ? "" : " ") + p;
            patterns += (patterns.empty() ? "" : ";") + p;
        }
        addFilter(filters, shown + ")", patterns);
    }
    addFilter(filters, "All files (*.*)", "*.*");
    HWND owner = GetActiveWindow();
    std::wstring file(32768, L'\0'); // the longest path Windows takes
    if (suggested != nullptr)
        wide(suggested).copy(file.data(), file.size() - 1);
    const std::wstring caption = wide(title != nullptr ? title : "");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filters.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    ofn.lpstrDefExt = extension;
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER |
                (choice == Choice::SAVE ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL chose = choice == Choice::SAVE ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!chose) {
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

} // namespace

extern "C" int PanelSaveFileDialog(const char *title, const char *suggested, char *path, int size)
{
    return askForFile(Choice::SAVE, title, "CSV files (*.csv)", suggested, L"csv", path, size);
}

extern "C" int PanelOpenFileDialog(const char *title, const char *filter, char *path, int size)
{
    return askForFile(Choice::OPEN, title, filter != nullptr ? filter : "", nullptr, nullptr, path,
                      size);
}
