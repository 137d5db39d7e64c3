// The panel-file loader: LoadPanel reads a panel file, checks it, makes its windows and
// enters its panel and controls into the table.
#include "state.h"

#include "core/one_line.h"
#include "program.h"

#include <cstdio>

using namespace w32panel;

namespace {

// Takes a panel from a file name to an entry in the table: the name is resolved, the file read
// within a size limit and parsed, its panel number compared, its controls described and its
// windows made. The order matters, because the panel is entered last, when nothing that reports
// failure by a message is left. Once a path is known, a failure prints one line to stderr and
// returns its code; the checks before that return a code without a message.
std::wstring executableDir()
{
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    // A result as large as the buffer means that the path was cut off, so it is dropped for the
    // current directory, as on failure.
    if (n == 0 || n >= std::size(buf))
        return L".";
    std::wstring path(buf, n);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

bool exists(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A relative panel-file name is looked for next to the executable, then in the data
// folder beside the folder it is installed in (<prefix>\bin finds <prefix>\share\quorel).
std::wstring resolvePanelFile(const char *file)
{
    std::wstring name = wide(file);
    const bool absolute = (name.size() > 1 && name[1] == L':') ||
                          (!name.empty() && (name[0] == L'\\' || name[0] == L'/'));
    if (absolute)
        return name;
    const std::wstring dir = executableDir();
    const std::wstring beside = dir + L"\\" + name;
    const std::wstring installed = dir + L"\\..\\share\\quorel\\" + name;
    // The installed copy is taken when there is none beside the executable. With neither present
    // the path beside it is returned, and the failure message names that one.
    if (!exists(beside) && exists(installed))
        return installed;
    return beside;
}

int loadFailure(const std::wstring &path, int code, const std::string &why)
{
    std::fprintf(stderr, "%s: panel file %s: %s\n", EngineProgramName(),
                 engine::oneLine(utf8(path)).c_str(), engine::oneLine(why).c_str());
    std::fflush(stderr);
    return code;
}

std::string systemMessage(DWORD error)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and stores its address through the cast
    // pointer; it has to be released with LocalFree. If no text is found, the pointer stays null
    // and the number is shown instead.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = text != nullptr ? utf8(text) : "error " + std::to_string(error);
    if (text != nullptr)
        LocalFree(text);
    // System messages end in a full stop and a line break, which would spoil the one-line report.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool readPanelFile(const std::wstring &path, std::string &content, std::string &why)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        // The error code is fetched at once, before another system call can replace it.
        why = systemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f, &size) && size.QuadPart > panelfile::FILE_MAX) {
        CloseHandle(f);
        why = std::to_string(size.QuadPart) + " bytes; a panel file holds at most " +
              std::to_string(panelfile::FILE_MAX);
        return false;
    }
    // One byte more than allowed is asked for, so a file that is too large shows itself even where
    // its size could not be had above: have then passes FILE_MAX.
    content.assign(size_t(panelfile::FILE_MAX + 1), '\0');
    size_t have = 0;
    DWORD got = 0;
    // ReadFile may return less than was asked, so reading goes on until it gives nothing or the
    // buffer is full.
    while (have < content.size() &&
           ReadFile(f, content.data() + have, DWORD(content.size() - have), &got, nullptr) &&
           got > 0)
        have += got;
    CloseHandle(f);
    content.resize(have);
    if (have > size_t(panelfile::FILE_MAX)) {
        why = "more than " + std::to_string(panelfile::FILE_MAX) + " bytes";
        return false;
    }
    return true;
}

} // namespace

extern "C" int LoadPanel(int parent, const char *file, int panelNumber)
{
    if (!guiUp())
        return PANEL_ERR_NO_GUI;
    if (!onGuiThread())
        return PANEL_ERR_NO_GUI; // windows belong to the thread that makes them
    if (parent != 0 || file == nullptr)
        return PANEL_ERR_BAD_HANDLE;
    const std::wstring path = resolvePanelFile(file);
    std::string content, why;
    if (!readPanelFile(path, content, why))
        return loadFailure(path, PANEL_ERR_FILE, why);
    auto panel = std::make_shared<Panel>();
    if (!panelfile::read(content, panel->file, why))
        return loadFailure(path, PANEL_ERR_FILE, why);
    long long number = 0;
    // A file without a panelNumber fails like one with a different number.
    if (!panel->file.top->number("panelNumber", number) || number != panelNumber)
        return loadFailure(path, PANEL_ERR_NO_PANEL,
                           "holds no panel " + std::to_string(panelNumber));
    int code = 0;
    if (!describePanel(*panel, &code, why))
        return loadFailure(path, code, why);
    if (!createPanelWindows(*panel, PANEL_CLASS, instance, why)) {
        // Creation may fail halfway; destroying the top window takes the child windows already
        // made with it.
        if (panel->top != nullptr)
            DestroyWindow(panel->top);
        return loadFailure(path, PANEL_ERR_FILE, why);
    }
    for (auto &[id, c] : panel->controls)
        if (c.kind == Kind::Text)
            filterText(c.hwnd);
    nameWindows(*panel);
    bindPortControls(*panel);
    enterControls(*panel, panel->controls);
    std::lock_guard lock(engineLock);
    // The window holds a bare pointer, which is good only while a shared_ptr keeps the panel
    // alive. It is set under the same lock as the entry into the table.
    SetWindowLongPtrW(panel->top, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(panel.get()));
    return addPanel(panel);
}
