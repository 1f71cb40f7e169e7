#pragma once
// Settings every program of the project makes for its process at start.

#include <csignal>

namespace corvane::support_io {

// Lets a program outlive whoever reads its output: a write to a pipe whose
// reader has gone (`| head`, a log shipper restarting) then fails with EPIPE
// instead of ending the process by SIGPIPE, with no shutdown and nothing
// saved. Log lines are best effort: the sinks drop what cannot be written.
// Sockets already write without the signal. Called first thing in main.
inline void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace corvane::support_io
