/* Files by name: open one whose name is UTF-8, cut it back, and ask whether its name
 * still leads to it.
 *
 * Names are UTF-8 on every platform: on Linux they go to the system as they are, on
 * Windows they are turned into the system's wide names first (a name that is not
 * valid UTF-8 is refused there, with errno EINVAL). Each call is a thin step over the
 * C library and the system, safe from any thread; on a failure errno says why.
 *
 *   FileOpen        fopen() by a UTF-8 name
 *   FileCutBack     a file open for writing cut back to its first bytes
 *   FileStillThere  whether a name still names an open file (not removed, not replaced)
 *   FileProgramFolder  the folder the running executable is in
 */
#ifndef QUOREL_ENGINE_FILES_H
#define QUOREL_ENGINE_FILES_H

#include <stdio.h>

/* Opens the file named `path` (UTF-8) as fopen() does with `mode` ("wb", "rb", ...).
 * Returns the stream, or NULL with errno set. */
FILE *FileOpen(const char *path, const char *mode);

/* Cuts the file `file` has open back to its first `size` bytes on disk: what follows
 * is dropped, the stream's position and its buffer are left as they are (so after a
 * failed write, clear the stream's error and cut back to what was known written).
 * Returns 0, or -1 with errno set. */
int FileCutBack(FILE *file, long size);

/* 1 while `path` names the very file `file` has open; 0 once the name was removed, or
 * now names another file (replaced), or either cannot be looked at. */
int FileStillThere(FILE *file, const char *path);

/* Copies the folder of the running executable (UTF-8, no trailing separator: the path
 * of the program file with its last component removed; symbolic links to the program
 * followed on Linux) into `folder` (size bytes). Returns 0, or -1 with folder "" and
 * errno set (ERANGE when it does not fit). */
int FileProgramFolder(char *folder, int size);

#endif
