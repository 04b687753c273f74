// The toolkit's loop and the framework's message queue in one wait: a poll function for GLib's main
// context that returns when either the toolkit's file descriptors or the calling thread's message
// queue have input. PostMessageA, SendMessageA and timers from any thread thereby wake a modal loop
// that sleeps in the toolkit.
#pragma once

namespace mfc::gtk {

// Installs the poll function on the default main context; it waits on the message queue of the
// thread that iterates the context. False when the helper thread or its pipe cannot be made.
bool InstallQueuePoll();

} // namespace mfc::gtk
