#include "Signals.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
// Read by the signal handler: a fixed buffer and a flag, never a std::string.
char g_cleanupPath[4096];
volatile std::sig_atomic_t g_haveCleanupPath = 0;

void OnSignal(int signalNumber) {
    if (g_stopSignal != 0) {
        // The second request: end now, without the partial file.
        if (g_haveCleanupPath)
            unlink(g_cleanupPath);
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return;
    }
    g_stopSignal = signalNumber;
}

} // namespace

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int StopSignal() {
    return g_stopSignal;
}

void SetCleanupPath(const std::string& path) {
    g_haveCleanupPath = 0;
    if (path.empty() || path.size() >= sizeof g_cleanupPath)
        return;
    std::memcpy(g_cleanupPath, path.c_str(), path.size() + 1);
    g_haveCleanupPath = 1;
}

} // namespace cli
