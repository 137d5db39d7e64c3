/* The program's name, as the engine's messages on standard error give it.
 *
 * Every line the engine writes to standard error begins with the name of the program
 * it runs in ("name: ..."). The engine names no program itself: the process entry
 * sets the name from the one the program was started by (argv[0], without its folder
 * and without ".exe"), as Unix tools do; a host that runs the engine in-process (a
 * test, a benchmark) may set it. Until set it is "engine".
 */
#ifndef QUOREL_ENGINE_PROGRAM_H
#define QUOREL_ENGINE_PROGRAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the name from a path or a bare name: the part after the last '/' or '\',
 * without a trailing ".exe", at most 63 characters. NULL or "" leaves it unchanged.
 * Call before the engine's other threads start. */
void EngineSetProgramName(const char *nameOrPath);

/* The name set, or "engine". Never NULL. */
const char *EngineProgramName(void);

#ifdef __cplusplus
}
#endif

#endif
