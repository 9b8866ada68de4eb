// quarn-host: the host service process. It serves the HTTP routes, supervises
// the programs of the "microservices" folder and hosts the plugins of the
// "plugins" folder, until SIGINT, SIGTERM or SIGQUIT; SIGHUP reloads the
// "microservices" folder.
#include "ExitCodes.h"
#include "FileLimit.h"
#include "HomeFolder.h"
#include "HostOptions.h"
#include "LineChannel.h"
#include "LogFormatter.h"
#include "ServiceNotify.h"
#include "ShutdownDeadline.h"
#include "StatusCommand.h"
#include "TakenEnvironment.h"
#include "TerminationSignal.h"

#include <quarn/Folders.h>
#include <quarn/HostStatus.h>
#include "base/LineWriter.h"
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Process.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#ifndef QUARN_VERSION
#define QUARN_VERSION "unknown"
#endif

namespace {

// How long the lines still queued for stderr at exit get to be written: a
// reader that is only slow loses none, one that stopped holds the exit up
// no longer than this.
constexpr auto stderrFlushAtExit = std::chrono::seconds(2);

// Gives the lines queued for stderr their time at every way out of main.
struct FlushStderrAtExit
{
    FlushStderrAtExit() = default;
    FlushStderrAtExit(const FlushStderrAtExit&) = delete;
    FlushStderrAtExit& operator=(const FlushStderrAtExit&) = delete;
    ~FlushStderrAtExit() { qrn::LineWriter::standardError().flush(stderrFlushAtExit); }
};

void setUpLogging(const std::string& level)
{
    // One line per message on stderr: time, priority, source file:line, text.
    // Under systemd, whose journal stamps each line itself, the time gives
    // way to the line's syslog priority.
    const auto style =
        qrn::writesToJournal(stderr) ? qrn::LogFormatter::Style::Journal : qrn::LogFormatter::Style::Timestamped;
    Poco::AutoPtr<qrn::LogFormatter> pattern(new qrn::LogFormatter(style));
    Poco::AutoPtr<qrn::LineChannel> console(new qrn::LineChannel);
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(pattern, console));
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    logger.setChannel(channel);
    logger.setLevel(level);
    // Lines that a reader of stderr did not take in time are counted, and
    // the count is written where they would have been, as a line of the log.
    qrn::LineWriter::standardError().setDropNote([pattern](unsigned long long count) mutable {
        const Poco::Message note(qrn::logName(), std::to_string(count) + " lines dropped: stderr not read",
                                 Poco::Message::PRIO_WARNING, __FILE__, __LINE__);
        std::string line;
        pattern->format(note, line);
        return line + "\n";
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "status")
        return qrn::runStatusCommand(std::vector<std::string>(argv + 2, argv + argc));
    qrn::HostOptions options;
    try
    {
        options = qrn::parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const std::exception& e)
    {
        std::cerr << "quarn-host: " << e.what() << "\n\n" << qrn::hostUsage();
        return qrn::exitcodes::usage;
    }
    if (options.help)
    {
        std::cout << qrn::hostUsage();
        return qrn::exitcodes::success;
    }
    if (options.version)
    {
        std::cout << "quarn-host " << QUARN_VERSION << "\n";
        return qrn::exitcodes::success;
    }

    setUpLogging(options.logLevel);
    const FlushStderrAtExit flushAtExit;
    Poco::Logger& logger = Poco::Logger::get(qrn::logName());
    // Before any thread starts: it takes NOTIFY_SOCKET out of the
    // environment the microservices inherit.
    qrn::ServiceNotifier serviceManager;
    try
    {
        qrn::installTerminationHandlers();
        // A home that cannot be read would leave the host serving with
        // nothing to run, looking healthy to whoever started it.
        const std::string home = options.home.empty() ? qrn::getCurrentPath() : options.home;
        const std::string homeProblem = qrn::homeFolderProblem(home);
        if (!homeProblem.empty())
        {
            poco_fatal_f2(logger, "cannot run: home folder %s %s", home, homeProblem);
            return qrn::exitcodes::cannotRun;
        }
        if (!options.home.empty())
            qrn::setCurrentPath(options.home);

        // The client the plugins get, connected when a broker is given. Its
        // settings leave the environment before any microservice starts:
        // none of them needs the broker's password. Before the server: a
        // broker URL it cannot use ends the host before anything runs.
        auto mqtt = std::make_shared<qrn::MqttClient>();
        {
            qrn::MqttSettings broker;
            broker.url = options.mqttUrl;
            broker.clientId = qrn::takeFromEnvironment("QUARN_MQTT_CLIENT_ID");
            broker.user = qrn::takeFromEnvironment("QUARN_MQTT_USER");
            broker.password = qrn::takeFromEnvironment("QUARN_MQTT_PASSWORD");
            // A file keeps the password out of every process's environment,
            // the host's own included.
            const std::string passwordFile = qrn::takeFromEnvironment("QUARN_MQTT_PASSWORD_FILE");
            if (!passwordFile.empty())
            {
                if (!broker.password.empty())
                {
                    poco_fatal(logger, "cannot run: give the MQTT password in QUARN_MQTT_PASSWORD or in the file "
                                       "QUARN_MQTT_PASSWORD_FILE names, not both");
                    return qrn::exitcodes::cannotRun;
                }
                std::string warning;
                // The longest password MQTT carries.
                broker.password = qrn::readSecretFile(passwordFile, 65535, warning);
                if (!warning.empty())
                {
                    poco_warning_f1(logger, "MQTT password file %s", warning);
                }
            }
            if (!broker.url.empty())
            {
                mqtt->connect(broker);
                poco_information_f2(logger, "MQTT broker %s%s", broker.url,
                                    broker.user.empty() ? std::string() : ", as user " + broker.user);
            }
        }

        std::shared_ptr<qrn::WebApiBasic> api = qrn::WebApiBasic::instance();
        // Connections cost the server no thread, only a descriptor each: the
        // soft limit (1024 on most systems) would be the cap long before
        // memory is.
        qrn::raiseOpenFileLimit();
        {
            qrn::HttpServerSettings settings = api->serverSettings();
            if (options.maxConnections != 0)
                settings.maxConnections = options.maxConnections;
            // The programs' pipes must find descriptors however many clients
            // connect: the cap leaves what they take, by their number.
            settings.reservedFiles = std::max(settings.reservedFiles, qrn::filesToReserve());
            api->setServerSettings(settings);
        }
        api->start(options.address, options.port);
        const std::string hostPort = (options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                                      : options.address) +
                                     ":" + std::to_string(api->port());
        poco_information_f2(logger, "listening on %s, home %s", hostPort, qrn::getCurrentPath());
        qrn::HostStatusInfo self;
        self.mqtt = mqtt;
        self.pid = static_cast<long>(Poco::Process::id());
        self.version = QUARN_VERSION;
        self.listen = hostPort;
        self.home = qrn::getCurrentPath();
        qrn::registerStatusRoute(self);
        // The library kills at once unless asked; the host asks for a grace
        // (see docs/design.md).
        qrn::MSManager::instance().setStopGrace(std::chrono::milliseconds(options.stopGraceMs));
        // The library ends every process named like a program; the host
        // ends only what runs the programs' own files, so that a second host
        // or a system daemon of the same name is left alone (see
        // docs/design.md).
        qrn::MSManager::instance().setStaleCopyRule(qrn::StaleCopyRule::SameFile);
        if (!options.outputDir.empty())
            qrn::MSManager::instance().setOutput(options.outputDir);
        // Launched microservices inherit the environment: this is how they
        // learn where to report.
        const std::string reportUrl = "http://" + hostPort + "/index/api/all/report";
        Poco::Environment::set("QUARN_REPORT_URL", reportUrl);
        if (options.reportToken)
        {
            // Set before the supervisor's start registers the route, so that
            // no report is ever taken without it. The token itself is never
            // logged.
            const std::string token = qrn::newReportToken();
            qrn::MSManager::instance().setReportToken(token);
            Poco::Environment::set("QUARN_REPORT_TOKEN", token);
            poco_information(logger, "reports must carry the token given in QUARN_REPORT_TOKEN");
        }

        // The plugins are loaded before the first microservice is launched:
        // a report is not remembered, so a microservice that reported before
        // its plugin was filed would leave the plugin unstarted until it
        // reported again.
        qrn::PluginInstallApi(api, mqtt);
        qrn::PluginLoadAll();
        qrn::MSManager::instance().start(options.address, api->port());
        // The server accepts connections from "listening on", but the report
        // route is registered by the supervisor's start: until this line a
        // report is answered "route not found".
        poco_information_f1(logger, "ready, reports to %s", reportUrl);
        const std::string serving = "serving on " + hostPort;
        serviceManager.ready(serving);

        for (;;)
        {
            const int sig = qrn::waitForSignal(options.stopFile);
            if (sig == 0)
            {
                poco_information_f1(logger, "stop file %s found, shutting down", options.stopFile);
                serviceManager.stopping("shutting down: stop file found");
                break;
            }
            const qrn::SignalAction action = qrn::actionFor(sig);
            if (action == qrn::SignalAction::Stop)
            {
                poco_information_f1(logger, "signal %d received, shutting down", sig);
                serviceManager.stopping("shutting down: " + qrn::signalName(sig) + " received");
                break;
            }
            if (action == qrn::SignalAction::Reload)
            {
                poco_information_f1(logger, "signal %d received, reloading the microservices folder", sig);
                serviceManager.reloading("reloading the microservices folder");
                // A folder that grew needs more descriptors for its programs.
                api->reserveFiles(qrn::filesToReserve());
                // A reload that could not read the folder changed nothing:
                // the host serves on with what ran before, and says so.
                if (qrn::MSManager::instance().reload())
                {
                    poco_information(logger, "reloaded");
                    serviceManager.ready(serving);
                }
                else
                {
                    poco_error(logger, "reload failed, the microservices running before run on");
                    serviceManager.ready(serving + "; the last reload failed");
                }
            }
            else
                poco_notice_f2(logger, "signal %d (%s) received, ignored", sig, qrn::signalName(sig));
        }

        // A plugin that blocks in one of its calls holds the plugin table
        // lock, and PluginUnLoadAll would wait for it for ever while the
        // microservices run on. Past the deadline the microservices are
        // ended all the same and the host exits, naming the plugin.
        const long timeoutSeconds = options.stopTimeoutSeconds;
        qrn::ShutdownDeadline deadline(std::chrono::seconds(timeoutSeconds), [&logger, timeoutSeconds] {
            if (const auto call = qrn::PluginCurrentCall())
                poco_critical_f4(logger,
                                 "shutdown not done after %ld s: plugin %s has been in %s for %ld ms; ending the "
                                 "microservices and exiting",
                                 timeoutSeconds, call->guid, call->call, static_cast<long>(call->running.count()));
            else
                poco_critical_f1(logger, "shutdown not done after %ld s; ending the microservices and exiting",
                                 timeoutSeconds);
            qrn::MSManager::instance().stop();
            poco_critical_f1(logger, "exiting with code %d", qrn::exitcodes::shutdownForced);
            qrn::LineWriter::standardError().flush(stderrFlushAtExit);
            qrn::exitAtOnce(qrn::exitcodes::shutdownForced);
        });
        qrn::PluginUnLoadAll();
        qrn::MSManager::instance().stop();
        api->stop();
        // Reports still queued post their notifications now, while every
        // object they reach is alive.
        qrn::ThreadPool::defaultPool().stop();
        deadline.finish();
        poco_information(logger, "stopped");
    }
    catch (const Poco::Exception& e)
    {
        poco_fatal_f1(logger, "cannot run: %s", e.displayText());
        return qrn::exitcodes::cannotRun;
    }
    catch (const std::exception& e)
    {
        poco_fatal_f1(logger, "cannot run: %s", std::string(e.what()));
        return qrn::exitcodes::cannotRun;
    }
    return qrn::exitcodes::success;
}
