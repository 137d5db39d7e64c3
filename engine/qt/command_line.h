/* The program's command line, read with Qt's QCommandLineParser against the table the
 * application gives in ProgramInfo (startup.h says what each run prints and returns).
 * Needs neither a QCoreApplication nor a display: the process entry calls it before
 * anything of the GUI exists. */
#ifndef QUOREL_ENGINE_QT_COMMAND_LINE_H
#define QUOREL_ENGINE_QT_COMMAND_LINE_H

/* Reads argv and keeps the options given (options.h). Returns -1 when the program is
 * to run; else the status to exit with, the text already printed: 0 after --help or
 * --version, 1 when that text could not be written, 2 for a bad command line, 255 when
 * the program's own table is unusable (said on standard error). */
int ReadCommandLine(int argc, char **argv);

#endif
