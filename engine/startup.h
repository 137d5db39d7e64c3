/* The process entry and the application's entry point.
 *
 * The engine's main() prepares the process (standard output line-buffered, so each log
 * line is out when printed, into a terminal or a pipe; SIGPIPE ignored, so a closed
 * pipe is an error and not a silent death), calls WinMain with the module instance (the
 * handle under which the executable's exported callbacks are found), no previous
 * instance, the command line and a show-window value, closes the engine once WinMain
 * returns, and exits with its result (-1 becomes status 255).
 */
#ifndef QUOREL_ENGINE_STARTUP_H
#define QUOREL_ENGINE_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Written by the application. */
int WinMain(void *instance, void *previousInstance, char *commandLine, int showWindow);

#ifdef __cplusplus
}
#endif

#endif
