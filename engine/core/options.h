/* The options found on the command line, kept for EngineOptionGiven() and
 * EngineOptionValue() (startup.h).
 *
 * For the engine's start-up code: a platform's process entry reads the command line
 * against ProgramInfo and keeps here every option given, before WinMain runs and before
 * any other thread starts; from then on the options are only read, from any thread.
 */
#ifndef QUOREL_ENGINE_CORE_OPTIONS_H
#define QUOREL_ENGINE_CORE_OPTIONS_H

#include <string_view>

namespace engine {

/* Keeps option `name` (its long name) as given; `value` is NULL for a switch. Given
 * again, the later value is the one kept. */
void keepOption(std::string_view name, const char *value);

} // namespace engine

#endif
