/* The program's command line, read against the table the application gives in
 * ProgramInfo (startup.h says what each run prints and returns), before anything of the
 * GUI exists. One parser for every platform, so --help and every message read the same
 * on each: a platform's process entry hands it the arguments as the engine keeps text
 * (Linux: argv's bytes as typed; Windows: the UTF-16 arguments as UTF-8). */
#ifndef QUOREL_ENGINE_CORE_COMMAND_LINE_H
#define QUOREL_ENGINE_CORE_COMMAND_LINE_H

#include <string>
#include <vector>

/* Reads `arguments` (those after the program's name) and keeps the options given
 * (options.h). Returns -1 when the program is to run; else the status to exit with, the
 * text already printed: 0 after --help or --version, 1 when that text could not be
 * written, 2 for a bad command line, 255 when the program's own table is unusable (said
 * on standard error). */
int readCommandLine(const std::vector<std::string> &arguments);

#endif
