// How the HTTP server's listening socket is bound, per platform.
#pragma once

namespace qrn::detail {

#if defined(_WIN32)
// On Windows SO_REUSEADDR lets a second socket bind a port that another one
// already listens on: a second host on the same port would start as if all
// were well, and the two would share the reports at random. Without it that
// bind fails, and a restarted host still gets its port at once (Windows
// holds no listening port back for connections in TIME_WAIT).
constexpr bool reuseListeningAddress = false;
#else
// On POSIX SO_REUSEADDR only lets a restarted host bind its port while
// connections of the old one are in TIME_WAIT; a port that another socket
// listens on is still refused.
constexpr bool reuseListeningAddress = true;
#endif

} // namespace qrn::detail
