// Files by UTF-8 name on Linux: the names go to the system as they are.
#include "files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FILE *FileOpen(const char *path, const char *mode)
{
    return fopen(path, mode);
}

int FileCutBack(FILE *file, long size)
{
    return ftruncate(fileno(file), off_t(size)) == 0 ? 0 : -1;
}

int FileStillThere(FILE *file, const char *path)
{
    struct stat byName, byFile;
    if (stat(path, &byName) != 0 || fstat(fileno(file), &byFile) != 0)
        return 0;
    return byName.st_dev == byFile.st_dev && byName.st_ino == byFile.st_ino;
}

// /proc/self/exe is the program file itself, wherever a link to it was started from.
int FileProgramFolder(char *folder, int size)
{
    if (folder == nullptr || size < 1) {
        errno = EINVAL;
        return -1;
    }
    folder[0] = '\0';
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return -1;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *(slash == path ? slash + 1 : slash) = '\0';
    if (strlen(path) + 1 > size_t(size)) {
        errno = ERANGE;
        return -1;
    }
    memcpy(folder, path, strlen(path) + 1);
    return 0;
}
