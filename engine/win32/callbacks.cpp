// A panel file's callbacks, found by name among the program's own exported functions.
#include "state.h"

namespace w32panel {

// Only a function of this program (the executable's own exports, in its own code) may be
// a callback: a panel file must not bind a button to a function of a DLL, such as the C
// library's system(), or make a click jump into data.
PanelCallback lookUpCallback(const std::string &name)
{
    HMODULE self = GetModuleHandleW(nullptr);
    if (self == nullptr || name.empty() || name.find('\0') != std::string::npos)
        return nullptr;
    FARPROC symbol = GetProcAddress(self, name.c_str());
    if (symbol == nullptr)
        return nullptr;
    const auto base = reinterpret_cast<const unsigned char *>(self);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    const auto at = reinterpret_cast<const unsigned char *>(symbol);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        const unsigned char *start = base + section->VirtualAddress;
        if (at >= start && at < start + section->Misc.VirtualSize)
            return (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) &&
                           (section->Characteristics & IMAGE_SCN_CNT_CODE)
                       ? reinterpret_cast<PanelCallback>(reinterpret_cast<void *>(symbol))
                       : nullptr;
    }
    return nullptr;
}

} // namespace w32panel
