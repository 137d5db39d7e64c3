/* A stand-in for quorel.exe in the package test while the Windows build does not make the
 * real one yet. Like the program, it looks for its panel file beside its own executable:
 * with the file there it prints one line and exits 0, without it it says so on standard
 * error and exits 255. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int main(void)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        fprintf(stderr, "quorel.exe stand-in: cannot read its own path\n");
        return 255;
    }
    wchar_t *folder_end = wcsrchr(path, L'\\');
    const wchar_t panel_file[] = L"Quorel.uir";
    if (folder_end == NULL || (size_t)(folder_end + 1 - path) + wcslen(panel_file) >= MAX_PATH) {
        fprintf(stderr, "quorel.exe stand-in: its path has no folder or is too long\n");
        return 255;
    }
    wcscpy(folder_end + 1, panel_file);
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        fprintf(stderr, "quorel.exe stand-in: no panel file Quorel.uir beside the executable\n");
        return 255;
    }
    printf("quorel.exe stand-in: panel file found beside the executable\n");
    return 0;
}
