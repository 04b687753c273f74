// Signals of the vidmorph command. Ctrl-C, SIGTERM and SIGHUP ask the running conversion to stop; the
// run then removes its temporary output and ends with 128 + the signal's number, as shells expect. A
// second signal ends the program at once, after removing the temporary output. A closed standard
// output (SIGPIPE) is noticed where the program writes, never by being killed.
#pragma once

#include <string>

namespace cli {

void InstallSignalHandlers();
// The signal that asked to stop, or 0.
int StopSignal();
// The file a signal that ends the program at once removes first (empty: none).
void SetCleanupPath(const std::string& path);

} // namespace cli
