/* Reads a shell shortcut (.lnk) through the shell's own IShellLink, as Explorer and the
 * Start menu do, and prints what it starts, one "name=value" line each:
 *   target=C:\...\quorel.exe
 *   folder=C:\...            (the working folder)
 *   arguments=...
 * Exits 1 with a message on standard error when the file is no shortcut it can load. */
#define COBJMACROS
#include <shlobj.h>
#include <shobjidl.h>
#include <stdio.h>
#include <windows.h>

static void print_field(const char *name, const wchar_t *value)
{
    char utf8[4 * MAX_PATH];
    if (WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, NULL, NULL) == 0) {
        utf8[0] = '\0';
    }
    printf("%s=%s\n", name, utf8);
}

int main(void)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 2) {
        fprintf(stderr, "usage: shortcut_target FILE.lnk\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
        fprintf(stderr, "shortcut_target: COM does not start\n");
        return 1;
    }
    IShellLinkW *link = NULL;
    IPersistFile *file = NULL;
    int status = 1;
    if (FAILED(CoCreateInstance(&CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, &IID_IShellLinkW,
                                (void **)&link))) {
        fprintf(stderr, "shortcut_target: no shell link object\n");
    } else if (FAILED(IShellLinkW_QueryInterface(link, &IID_IPersistFile, (void **)&file)) ||
               FAILED(IPersistFile_Load(file, argv[1], STGM_READ))) {
        fprintf(stderr, "shortcut_target: cannot load %ls as a shortcut\n", argv[1]);
    } else {
        wchar_t text[MAX_PATH];
        if (SUCCEEDED(IShellLinkW_GetPath(link, text, MAX_PATH, NULL, SLGP_RAWPATH))) {
            print_field("target", text);
            status = 0;
        }
        if (SUCCEEDED(IShellLinkW_GetWorkingDirectory(link, text, MAX_PATH))) {
            print_field("folder", text);
        }
        if (SUCCEEDED(IShellLinkW_GetArguments(link, text, MAX_PATH))) {
            print_field("arguments", text);
        }
    }
    if (file != NULL) {
        IPersistFile_Release(file);
    }
    if (link != NULL) {
        IShellLinkW_Release(link);
    }
    CoUninitialize();
    return status;
}
