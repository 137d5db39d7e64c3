// The link's read time-out on COM5, the port the link tests use. The POSIX back end
// has it built in; the Win32 one has a port setting whose default is far longer.
#include "serial.h"

namespace {

const int kSet = ComSetReadTimeout(5, QUOREL_COM_READ_TIMEOUT_MS);

} // namespace
