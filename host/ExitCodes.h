// The exit codes of quarn-host and of "quarn-host status", by what they mean.
// A service manager and the scripts around the host act on these numbers,
// so each stays what it is.
#pragma once

namespace qrn::exitcodes {

/// The host ran and stopped in order (a signal, a console event or the stop
/// file), or --help or --version printed; "quarn-host status": every
/// program runs.
inline constexpr int success = 0;

/// The host could not run: its home folder cannot be read, the MQTT
/// settings cannot be used, or starting it up failed (the server cannot
/// listen, a folder cannot be read); one fatal line says why.
inline constexpr int cannotRun = 1;

/// A bad command line, of the host or of "quarn-host status" (the usage
/// follows on stderr); a command word that is none, a control command's bad
/// arguments, or a program the host does not know (one line on stderr).
inline constexpr int usage = 2;

/// "quarn-host status": not running (the LSB's code, which a script may act
/// on by starting the host again): a program does not run, nothing takes the
/// connection, or what answers is no quarn-host.
inline constexpr int notRunning = 3;

/// "quarn-host status": status unknown (the LSB's code): a peer took the
/// connection but gave no whole status in time or within bounds, or no
/// connection was made in time; the host may be there, but what it would say
/// is not known.
inline constexpr int statusUnknown = 4;

/// A control command ("quarn-host stop NAME" and the others): the host
/// refused the request or tried and failed, its reply says why; or the
/// channel refused this user.
inline constexpr int controlFailed = 1;

/// A control command: no host listens on the control channel of that home
/// (no socket, or a stale one).
inline constexpr int noHostListening = 3;

/// A control command: the host took the request but gave no whole reply
/// within the time-out; what it did is not known.
inline constexpr int noAnswer = 4;

/// The orderly shutdown did not finish within --stop-timeout: the
/// microservices were ended regardless and the host exited at once
/// (EX_SOFTWARE of sysexits.h). It wins over criticalFailed: a host that
/// could not stop in order may have left something behind, which the
/// operator must look at first; the critical program's line is in the log
/// either way.
inline constexpr int shutdownForced = 70;

/// A program whose settings mark it critical reached its start limit
/// ("failed"): the host stopped in order, as a signal would have it, and
/// exits with this code (EX_TEMPFAIL of sysexits.h), which is no success to
/// a service manager or a container runtime, so that one with a restart
/// policy (systemd's Restart=on-failure, Docker's --restart on-failure,
/// Kubernetes' restartPolicy) starts the host, and the program, again.
inline constexpr int criticalFailed = 75;

} // namespace qrn::exitcodes
