#include "GtkPoll.h"

#include "win32/message.h"
#include "win32/sync.h"

#include <glib.h>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mfc::gtk {
namespace {

// The thread that polls the toolkit's descriptors while the loop's thread waits on its queue. A job
// is one poll; the loop's thread cancels it through the pipe when queue input comes first.
struct Watcher {
    std::mutex lock;
    std::condition_variable start;
    std::vector<pollfd> fds; // the job's descriptors, the cancel pipe last
    bool job = false;
    int result = 0;
    HANDLE done = nullptr; // auto-reset event: set when a job ends
    int cancel[2] = {-1, -1};
};

Watcher* g_watcher = nullptr;

void WatcherMain(Watcher* w) {
    std::unique_lock<std::mutex> guard(w->lock);
    for (;;) {
        w->start.wait(guard, [&] { return w->job; });
        std::vector<pollfd> fds = w->fds;
        guard.unlock();
        int r;
        do {
            r = ::poll(fds.data(), fds.size(), -1);
        } while (r < 0 && errno == EINTR);
        guard.lock();
        w->fds = std::move(fds);
        w->result = r;
        w->job = false;
        SetEvent(w->done);
    }
}

bool QueueHasInput() {
    return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT) == WAIT_OBJECT_0;
}

void DrainCancel(Watcher* w) {
    char buffer[16];
    while (::read(w->cancel[0], buffer, sizeof buffer) > 0) {
    }
}

gint QueuePoll(GPollFD* ufds, guint nfds, gint timeout) {
    Watcher* w = g_watcher;
    std::vector<pollfd> fds(nfds + 1);
    for (guint i = 0; i < nfds; ++i)
        fds[i] = pollfd{ufds[i].fd, static_cast<short>(ufds[i].events), 0};
    fds[nfds] = pollfd{w->cancel[0], POLLIN, 0};
    auto copyBack = [&](const std::vector<pollfd>& from) {
        gint ready = 0;
        for (guint i = 0; i < nfds; ++i) {
            ufds[i].revents = static_cast<gushort>(from[i].revents);
            if (from[i].revents)
                ++ready;
        }
        return ready;
    };
    // Input already there on either side ends the poll at once.
    int now;
    do {
        now = ::poll(fds.data(), nfds, 0);
    } while (now < 0 && errno == EINTR);
    if (now != 0 || timeout == 0 || QueueHasInput()) {
        if (now < 0)
            return now;
        return copyBack(fds);
    }
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->fds = fds;
        w->job = true;
    }
    w->start.notify_one();
    const DWORD wait = timeout < 0 ? INFINITE : static_cast<DWORD>(timeout);
    const DWORD r = MsgWaitForMultipleObjects(1, &w->done, FALSE, wait, QS_ALLINPUT);
    if (r != WAIT_OBJECT_0) {
        // Queue input or the timeout came first: end the helper's poll and take what it saw.
        const char byte = 1;
        while (::write(w->cancel[1], &byte, 1) < 0 && errno == EINTR) {
        }
        WaitForSingleObject(w->done, INFINITE);
        DrainCancel(w);
    }
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->result < 0)
        return w->result;
    return copyBack(w->fds);
}

} // namespace

bool InstallQueuePoll() {
    if (g_watcher)
        return true;
    auto* w = new (std::nothrow) Watcher;
    if (!w)
        return false;
    w->done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!w->done || ::pipe2(w->cancel, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (w->done)
            CloseHandle(w->done);
        delete w;
        return false;
    }
    try {
        // The helper lives as long as the process (the toolkit cannot be shut down either).
        std::thread(WatcherMain, w).detach();
    } catch (...) {
        ::close(w->cancel[0]);
        ::close(w->cancel[1]);
        CloseHandle(w->done);
        delete w;
        return false;
    }
    g_watcher = w;
    g_main_context_set_poll_func(g_main_context_default(), &QueuePoll);
    return true;
}

} // namespace mfc::gtk
