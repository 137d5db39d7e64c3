/* The process entry, the application's entry point, and the program's command line.
 *
 * The engine's main() prepares the process (standard output line-buffered, so each log
 * line is out when printed, into a terminal or a pipe; SIGPIPE ignored, so a closed
 * pipe is an error and not a silent death) and reads the command line against the
 * table the application gives in ProgramInfo, before anything of the GUI comes up:
 *
 *   --help, -h      prints the usage, the summary and every option with its help line
 *                   to standard output and exits 0.
 *   --version, -v   prints "<name> <version>" to standard output and exits 0.
 *   anything else that is not an option of the table (an unknown option, an option
 *   without the value it needs, a value given to a switch, an argument that is no
 *   option at all) prints one line to standard error that names it and says to try
 *   --help, and exits 2.
 *
 * Those runs print nothing else, need no display and never open a window; if the text
 * cannot be written (standard output closed or full) they say so on standard error and
 * exit 1. Otherwise main() calls WinMain with the module instance (the handle under
 * which the executable's exported callbacks are found), no previous instance, the
 * command line as one string and a show-window value, closes the engine once WinMain
 * returns, and exits with its result (-1 becomes status 255). From WinMain on, the
 * options given are read with EngineOptionGiven() and EngineOptionValue().
 *
 * An option is written --name for a switch, --name VALUE or --name=VALUE for one that
 * takes a value. An option whose value may be left out (its valueName in brackets) is
 * --name alone, --name VALUE when the next argument is no option ("-" and anything not
 * beginning with '-'), or --name=VALUE. The engine's own lines begin with EngineProgramName() (program.h), the
 * name the program was started by; --version gives the table's name.
 *
 * The settings file. The options the table marks inSettings may also be given in the
 * user's settings file, read once the command line is good (not for --help or
 * --version): $XDG_CONFIG_HOME/<name>/<name>.conf (else ~/.config/<name>/<name>.conf) on
 * Linux, %APPDATA%\<name>\<name>.conf on Windows, <name> being the table's name; the
 * environment variable <NAME>_CONFIG (the name in capitals, '-' as '_') names another
 * file. One option a line: "name = value" for an option with a value, "name" for a
 * switch (the long name, no dashes); blank lines and lines beginning with '#' are
 * skipped, blanks around the name and the value too. An option given on the command line
 * replaces the file's. No file there is no settings (unless <NAME>_CONFIG named it); a
 * file that cannot be read, or a line that names no option, an option the file may not
 * give, a switch with a value or an option without its value, prints one line on
 * standard error naming the file and the line and exits 2, as a bad command line does:
 * none of the file is taken then.
 */
#ifndef QUOREL_ENGINE_STARTUP_H
#define QUOREL_ENGINE_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* One option of the program. */
typedef struct EngineOption {
    const char *name;      /* its long name without the dashes: "record" for --record;
                              letters, digits and '-', unique, not "help" or "version" */
    const char *valueName; /* NULL for a switch; else the name --help gives its value
                              ("FILE" shows as --record <FILE>); in brackets, the value
                              may be left out ("[FILE]" shows as --flash [<FILE>]) */
    const char *help;      /* its line in --help */
    /* 1 when the settings file may give the option too; 0 (left out: 0) for the command
       line only. Never for a secret: the file is plain text in the user's folder. */
#ifdef __cplusplus
    int inSettings = 0;
#else
    int inSettings;
#endif
} EngineOption;

/* What the program says about itself. */
typedef struct EngineProgramInfo {
    const char *name;            /* as --version prints it: "quorel" */
    const char *version;         /* "0.1.0" */
    const char *summary;         /* one line, printed by --help under the usage */
    const EngineOption *options; /* the program's options, in the order --help lists them */
    int optionCount;             /* how many; 0 (options may then be NULL) for none */
} EngineProgramInfo;

/* Written by the application. */
int WinMain(void *instance, void *previousInstance, char *commandLine, int showWindow);
extern const EngineProgramInfo ProgramInfo;

/* The options given, read from any thread once main() has read the command line (a
 * host that calls WinMain itself, such as a test, reads none: every option is then not
 * given). `name` is an option's long name as in the table; a name the table does not
 * have is never given. */

/* 1 when the option was given, else 0. */
int EngineOptionGiven(const char *name);

/* The value given with the option (the last one, when it was given more than once), as
 * the user typed it; valid until the process ends. NULL when the option was not given,
 * is a switch, or was given without its value where the value may be left out. */
const char *EngineOptionValue(const char *name);

#ifdef __cplusplus
}
#endif

#endif
