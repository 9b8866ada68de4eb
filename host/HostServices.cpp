#include "HostServices.h"

#include "ControlChannel.h"
#include "FileLimit.h"
#include "HostRun.h"
#include "TakenEnvironment.h"

#include <quarn/Folders.h>
#include <quarn/HostStatus.h>
#include <quarn/MSManager.h>
#include <quarn/MqttClient.h>
#include <quarn/PluginManager.h>
#include <quarn/WebApiBasic.h>

#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qrn {

namespace {

// Lapses of the host's default lease before a graceful restart: a program
// that misses one report (a busy machine, a slow reply) is not restarted
// for it.
constexpr int defaultLeaseLapses = 3;

// The control channel, made before any plugin or program runs: a second host
// of the same home would end the first one's programs as stale copies. (One
// on the same port has stopped at the server already, as it always did.) A channel
// asked for that cannot be made stops the host; the default one, in a home
// the host may not write (an installed bin folder), costs only the control
// commands, with a warning, so that such a host runs as before.
std::shared_ptr<ControlChannel> openControlChannel(const HostOptions& options, Poco::Logger& logger)
{
    const std::string address = controlAddress(getCurrentPath(), options.control);
    try
    {
        auto channel = std::make_shared<ControlChannel>(address, logger);
        poco_information_f1(logger, "control requests on %s", address);
        return channel;
    }
    catch (const ControlChannelError& e)
    {
        if (e.kind == ControlChannelError::Kind::taken || !options.control.empty())
            throw;
        poco_warning_f1(logger, "%s; the control commands cannot reach this host (--control gives another file)",
                        std::string(e.what()));
        return nullptr;
    }
}

// The client the plugins get, connected when a broker is given. Its
// settings leave the environment before any microservice starts: none of
// them needs the broker's password. Before the server: a broker URL it
// cannot use ends the host before anything runs.
std::shared_ptr<MqttClient> startMqttClient(const HostOptions& options, Poco::Logger& logger)
{
    auto mqtt = std::make_shared<MqttClient>();
    MqttSettings broker;
    broker.url = options.mqttUrl;
    broker.clientId = takeFromEnvironment("QUARN_MQTT_CLIENT_ID");
    broker.user = takeFromEnvironment("QUARN_MQTT_USER");
    broker.password = takeFromEnvironment("QUARN_MQTT_PASSWORD");
    // A file keeps the password out of every process's environment,
    // the host's own included.
    const std::string passwordFile = takeFromEnvironment("QUARN_MQTT_PASSWORD_FILE");
    if (!passwordFile.empty())
    {
        if (!broker.password.empty())
            throw std::invalid_argument("give the MQTT password in QUARN_MQTT_PASSWORD or in the file "
                                        "QUARN_MQTT_PASSWORD_FILE names, not both");
        std::string warning;
        // The longest password MQTT carries.
        broker.password = readSecretFile(passwordFile, 65535, warning);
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
    return mqtt;
}

// Starts the server and registers the status route; returns the
// "ADDRESS:PORT" it listens on.
std::string startServer(const HostOptions& options, const std::string& version, const HostServices& services,
                        Poco::Logger& logger)
{
    WebApiBasic& api = *services.api;
    // Connections cost the server no thread, only a descriptor each: the
    // soft limit (1024 on most systems) would be the cap long before
    // memory is.
    raiseOpenFileLimit();
    {
        HttpServerSettings settings = api.serverSettings();
        if (options.maxConnections != 0)
            settings.maxConnections = options.maxConnections;
        // The programs' pipes must find descriptors however many clients
        // connect: the cap leaves what they take, by their number.
        settings.reservedFiles = std::max(settings.reservedFiles, filesToReserve());
        api.setServerSettings(settings);
    }
    api.start(options.address, options.port);
    const std::string hostPort =
        (options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address) + ":" +
        std::to_string(api.port());
    poco_information_f2(logger, "listening on %s, home %s", hostPort, getCurrentPath());
    HostStatusInfo self;
    self.mqtt = services.mqtt;
    self.pid = static_cast<long>(Poco::Process::id());
    self.version = version;
    self.listen = hostPort;
    self.home = getCurrentPath();
    // The host shows which program holds each guid, and each guid's plugin.
    self.bindings = true;
    registerStatusRoute(self);
    // From here on a probe gets an answer: 503, not live, until the
    // supervisor has started.
    registerHealthRoutes();
    return hostPort;
}

// Sets the supervisor up, loads the plugins and starts the supervisor, which
// launches the microservices and registers the report route.
void startSupervision(const HostOptions& options, const HostServices& services, Poco::Logger& logger)
{
    MSManager& supervisor = MSManager::instance();
    // A program that uses relative paths finds them after its first exit
    // too: the library's default relaunches in the executable's folder.
    supervisor.setRelaunchInLaunchFolder(true);
    // The library kills at once unless asked; the host asks for a grace
    // (see docs/design.md).
    supervisor.setStopGrace(std::chrono::milliseconds(options.stopGraceMs));
    // The library ends every process named like a program; the host
    // ends only what runs the programs' own files, so that a second host
    // or a system daemon of the same name is left alone (see
    // docs/design.md).
    supervisor.setStaleCopyRule(StaleCopyRule::SameFile);
    if (!options.outputDir.empty())
        supervisor.setOutput(options.outputDir);
    // Launched microservices inherit the environment: this is how they
    // learn where to report.
    const std::string reportUrl = "http://" + services.hostPort + "/index/api/all/report";
    Poco::Environment::set("QUARN_REPORT_URL", reportUrl);
    if (options.reportToken)
    {
        // Set before the supervisor's start registers the route, so that
        // no report is ever taken without it. The token itself is never
        // logged.
        const std::string token = newReportToken();
        supervisor.setReportToken(token);
        // Each launch gets a token of its own in place of this one, which
        // stays in the host's environment for reporters it did not launch:
        // a report then says which program sent it.
        supervisor.setLaunchTokens(true);
        Poco::Environment::set("QUARN_REPORT_TOKEN", token);
        poco_information(logger, "reports must carry the token given in QUARN_REPORT_TOKEN");
    }
    if (options.reportLeaseMs != 0)
    {
        supervisor.setDefaultLease(std::chrono::milliseconds(options.reportLeaseMs), defaultLeaseLapses);
        poco_information_f2(logger,
                            "a microservice without a lease of its own must report every %.1f s (restarted after "
                            "%d lapses in a row)",
                            static_cast<double>(options.reportLeaseMs) / 1000.0, defaultLeaseLapses);
    }
    // A critical program's failure stops the host in order, as a signal
    // would; the handler runs on the watch thread, so it only wakes the
    // main thread.
    supervisor.setCriticalFailureHandler(
        [critical = services.critical](const std::string& program) { critical->failed(program); });

    // The plugins are loaded before the first microservice is launched:
    // a report is not remembered, so a microservice that reported before
    // its plugin was filed would leave the plugin unstarted until it
    // reported again.
    PluginInstallApi(services.api, services.mqtt);
    // The host names the plugin files it does not load and shows the
    // reports its plugin host refuses.
    PluginExplainSkips(true);
    PluginLoadAll();
    supervisor.start(options.address, services.api->port());
    // The server accepts connections from "listening on", but the report
    // route is registered by the supervisor's start: until this line a
    // report is answered "route not found".
    poco_information_f1(logger, "ready, reports to %s", reportUrl);
}

} // namespace

HostServices startServices(const HostOptions& options, const std::string& version, Poco::Logger& logger)
{
    HostServices services;
    services.critical = std::make_shared<CriticalFailure>();
    services.mqtt = startMqttClient(options, logger);
    services.api = WebApiBasic::instance();
    services.hostPort = startServer(options, version, services, logger);
    try
    {
        services.control = openControlChannel(options, logger);
    }
    catch (const ControlChannelError&)
    {
        // The host exits at once: its server's threads go first (on Windows
        // the exit would wait for them for ever).
        services.api->stop();
        throw;
    }
    startSupervision(options, services, logger);
    // Requests wait in the channel's queue until the supervisor can act.
    if (services.control)
        services.control->serve([api = services.api, &logger](const ControlRequest& request) {
            return answerControlRequest(request, *api, logger);
        });
    return services;
}

} // namespace qrn
