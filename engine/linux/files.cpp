// Files by UTF-8 name on Linux: the names go to the system as they are.
#include "files.h"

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
