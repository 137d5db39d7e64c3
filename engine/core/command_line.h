/* The program's command line on Windows, read against the table the application gives
 * in ProgramInfo (startup.h says what each run prints and returns), by the same rules
 * and with the same texts as the Qt build's parser, before anything of the GUI exists. */
#ifndef QUOREL_ENGINE_WIN32_COMMAND_LINE_H
#define QUOREL_ENGINE_WIN32_COMMAND_LINE_H

/* Reads the process's command line (GetCommandLineW, split by CommandLineToArgvW) and
 * keeps the options given (options.h), their values as UTF-8. Returns -1 when the
 * program is to run; else the status to exit with, the text already printed: 0 after
 * --help or --version, 1 when that text could not be written, 2 for a bad command
 * line, 255 when the program's own table is unusable (said on standard error). */
int ReadCommandLine(void);

#endif
