#include <quarn/MqttClient.h>

#include "base/Guarded.h"
#include "base/LogText.h"
#include "base/LogThrottle.h"
#include "base/ProcessExit.h"
#include "base/SharedLogger.h"
#include <quarn/DropOldestQueue.h>
#include <quarn/ThreadSafety.h>
#include "mqtt/MqttLink.h"
#include "mqtt/MqttTopic.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Environment.h>
#include <Poco/Process.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace qrn {

namespace {

// The broker a URL names. Throws for anything but "tcp://HOST[:PORT]".
MqttBrokerAddress brokerAddress(const std::string& url)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(url);
    }
    catch (const Poco::Exception& e)
    {
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " is not a URL", e.displayText());
    }
    if (uri.getScheme() != "tcp" && uri.getScheme() != "mqtt")
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + ": only tcp:// and mqtt:// are supported");
    if (uri.getHost().empty())
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " names no host");
    if (!uri.getUserInfo().empty())
        throw Poco::InvalidArgumentException(
            "MQTT broker URL must not hold a user or password: give them in the settings");
    if ((!uri.getPath().empty() && uri.getPath() != "/") || !uri.getRawQuery().empty() || !uri.getFragment().empty())
        throw Poco::InvalidArgumentException("MQTT broker URL " + url + " has more than a host and a port");
    return MqttBrokerAddress{uri.getHost(), uri.getPort() ? uri.getPort() : static_cast<unsigned short>(1883)};
}

// What the link is given of the client's settings and bounds.
MqttLinkSettings linkSettings(const MqttSettings& settings)
{
    MqttLinkSettings out;
    out.url = settings.url;
    out.clientId = settings.clientId;
    out.user = settings.user;
    out.password = settings.password;
    out.keepAlive = settings.keepAlive;
    out.minRetry = settings.minRetry;
    out.maxRetry = settings.maxRetry;
    out.settled = settings.settled;
    out.maxUnsentMessages = MqttClient::maxUnsentMessages;
    out.maxUnsentBytes = MqttClient::maxUnsentBytes;
    return out;
}

// A topic comes from any client of the broker: a long one is cut for the
// log, as the log's escaping only makes it safe, not short.
std::string shownTopic(const std::string& topic)
{
    return logText(topic, logTextLimit, CutNote::Plain);
}

// What waits for slow handlers at most.
constexpr std::size_t maxInboxMessages = 10000;
constexpr std::size_t maxInboxBytes = 16 * 1024 * 1024;

// What a message waiting for the handlers holds: its topic and payload.
struct InboxBytes
{
    std::size_t operator()(const std::pair<std::string, std::string>& message) const noexcept
    {
        return message.first.size() + message.second.size();
    }
};

// At most one warning a period for lost connections; the others are
// counted, and said with the next.
constexpr std::chrono::seconds lossLinePeriod{30};

// The longest client id every broker must take (MQTT 3.1.1, 3.1.3.1), of
// the letters and digits every broker must take in it, and the dashes
// that brokers take as well.
constexpr std::size_t safeClientIdBytes = 23;

// "quarn-", some of the host's name, the process id and random letters and
// digits: hosts that run as process 1 in their containers, or share a name,
// still get ids of their own, and an operator can tell from the broker's
// log which host one is.
std::string uniqueClientId()
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t randomChars = 4;
    const std::string pid = std::to_string(Poco::Process::id());
    std::string id = "quarn-";
    std::string host;
    try
    {
        host = Poco::Environment::nodeName();
    }
    catch (const Poco::Exception&)
    {
    }
    const std::size_t roomForHost = safeClientIdBytes - id.size() - pid.size() - 2 - randomChars;
    std::string shortHost;
    for (const char c : host)
    {
        if (shortHost.size() >= roomForHost || c == '.')
            break;
        if (std::isalnum(static_cast<unsigned char>(c)))
            shortHost += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!shortHost.empty())
        id += shortHost + "-";
    id += pid + "-";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    while (id.size() < safeClientIdBytes)
        id += alphabet[pick(random)];
    return id;
}

void checkQos(int qos)
{
    if (qos != 0 && qos != 1)
        throw Poco::InvalidArgumentException("MQTT QoS " + std::to_string(qos) + " is not offered: use 0 or 1");
}

} // namespace

struct MqttSubscription::Entry
{
    std::string filter;
    int qos = 0;
    MqttClient::Handler handler;
    /// Held while the handler runs, so that cancel can wait for it;
    /// recursive, as a handler may cancel its own subscription.
    std::recursive_mutex call;
    std::atomic<bool> active{true};
};

// What the client, its subscriptions and the link's events share. Outlives
// the client while a subscription handle holds it.
struct MqttSubscription::Shared final : MqttLinkEvents
{
    mutable Mutex mutex;
    /// Written under the lock once, at connect(), before the link exists;
    /// the link's events read it without the lock from then on.
    MqttSettings settings;
    bool configured QRN_GUARDED_BY(mutex) = false;
    bool ending QRN_GUARDED_BY(mutex) = false;
    /// Shared with the calls in progress: the last one to let go of it
    /// destroys it, never a callback of the link itself.
    std::shared_ptr<MqttLink> link QRN_GUARDED_BY(mutex);
    std::atomic<bool> connected{false};
    bool refusedSinceUp QRN_GUARDED_BY(mutex) = false; // an attempt failed since the last connection
    std::uint64_t nextId QRN_GUARDED_BY(mutex) = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries QRN_GUARDED_BY(mutex);
    /// Filters in use, with how many subscriptions use each.
    std::map<std::string, std::size_t> filters QRN_GUARDED_BY(mutex);
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> connects{0};
    /// Guarded by mutex, as the status reads them together.
    std::uint64_t shortConnections QRN_GUARDED_BY(mutex) = 0;
    std::uint64_t protocolErrors QRN_GUARDED_BY(mutex) = 0;
    std::uint64_t stalls QRN_GUARDED_BY(mutex) = 0;
    std::string lastError QRN_GUARDED_BY(mutex);
    std::chrono::steady_clock::time_point lastLossLine QRN_GUARDED_BY(mutex){};
    bool lossSaid QRN_GUARDED_BY(mutex) = false;
    std::uint64_t lossesUnsaid QRN_GUARDED_BY(mutex) = 0; // since the last warning of a loss

    /// Messages waiting for the handlers, oldest first, bounded by their
    /// number and their bytes. The library's thread only queues: it holds
    /// the library's lock while it calls back, and a handler that ran there
    /// would hold up every publish of every plugin. Its drops, and the
    /// messages refused as too large, are the status's `dropped`.
    DropOldestQueue<std::pair<std::string, std::string>, InboxBytes> inbox{maxInboxMessages, maxInboxBytes};
    // A line for the first loss and then one each 10 s at most; each line
    // gives its own count.
    LogThrottle dropLines{std::chrono::seconds(10)};
    LogThrottle oversizeLines{std::chrono::seconds(10)};
    /// The client's own thread, that runs the handlers. It holds the object
    /// alive until it ends, which the client's end brings about.
    std::thread handlers;

    ~Shared() override { stopHandlers(); }
    void runHandlers();
    void stopHandlers() noexcept;
    void handle(const std::string& topic, const std::string& payload);

    std::vector<std::pair<std::string, int>> linkUp() override;
    void linkRefused(const std::string& why, std::chrono::milliseconds retry) override;
    void linkLost(const MqttLoss& loss) override;
    void linkMessage(const std::string& topic, const std::string& payload) override;
    void linkSubscribeRefused(const std::string& filter, const std::string& why) override;

    /// The link, when connected and not ending.
    std::shared_ptr<MqttLink> liveLink() const
    {
        MutexLock lock(mutex);
        return connected && !ending ? link : nullptr;
    }
    void remove(const std::shared_ptr<Entry>& entry);
    void shutdown();
};

std::vector<std::pair<std::string, int>> MqttSubscription::Shared::linkUp()
{
    std::vector<std::pair<std::string, int>> toSubscribe;
    {
        MutexLock lock(mutex);
        connected = true;
        refusedSinceUp = false;
        for (const auto& use : filters)
        {
            int qos = 0;
            for (const auto& entry : entries)
                if (entry.second->filter == use.first)
                    qos = std::max(qos, entry.second->qos);
            toSubscribe.emplace_back(use.first, qos);
        }
    }
    ++connects;
    poco_information(logger(), "MQTT connected to " + settings.url + " as " + settings.clientId);
    return toSubscribe;
}

void MqttSubscription::Shared::linkRefused(const std::string& why, std::chrono::milliseconds retry)
{
    bool first = false;
    {
        MutexLock lock(mutex);
        first = !refusedSinceUp;
        refusedSinceUp = true;
        lastError = why;
    }
    const std::string line = "MQTT cannot connect to " + settings.url + ": " + why + "; next attempt in " +
                             std::to_string(retry.count()) + " ms";
    if (first)
    {
        poco_warning(logger(), line);
    }
    else
    {
        logger().debug(line, __FILE__, __LINE__); // poco_debug is compiled out of release builds
    }
}

void MqttSubscription::Shared::linkLost(const MqttLoss& loss)
{
    connected = false;
    const bool early = loss.cause == MqttLoss::Cause::Closed && loss.lasted < settings.settled;
    bool sayIt = false;
    std::uint64_t unsaid = 0;
    {
        MutexLock lock(mutex);
        lastError = loss.why;
        if (early)
            ++shortConnections;
        if (loss.cause == MqttLoss::Cause::ProtocolViolation)
            ++protocolErrors;
        if (loss.cause == MqttLoss::Cause::Stalled)
            ++stalls;
        // A broker that ends each connection, or two hosts taking one id
        // from each other, lose a connection per attempt: the back-off
        // bounds how often, and the warnings are bounded by a period.
        const auto now = std::chrono::steady_clock::now();
        if (!lossSaid || now - lastLossLine >= lossLinePeriod)
        {
            lossSaid = true;
            lastLossLine = now;
            sayIt = true;
            unsaid = lossesUnsaid;
            lossesUnsaid = 0;
        }
        else
        {
            ++lossesUnsaid;
        }
    }
    std::string line = "MQTT connection to " + settings.url + " lost: " + loss.why + ", after " +
                       std::to_string(loss.lasted.count()) + " ms";
    if (early)
        line += " (a broker ends the session of a client whose id another client takes: does another use " +
                settings.clientId + "?)";
    line += loss.retry.count() == 0 ? "; next attempt at once"
                                    : "; next attempt in " + std::to_string(loss.retry.count()) + " ms";
    if (unsaid > 0)
        line += "; " + std::to_string(unsaid) + " more connections lost since the last such line";
    if (sayIt)
    {
        poco_warning(logger(), line);
    }
    else
    {
        logger().debug(line, __FILE__, __LINE__);
    }
}

void MqttSubscription::Shared::linkMessage(const std::string& topic, const std::string& payload)
{
    ++received;
    if (topic.size() + payload.size() > maxInboxBytes)
    {
        // Queued, it would push every message waiting out of the inbox and
        // then itself.
        inbox.countDropped();
        unsigned long long heldBack = 0;
        if (oversizeLines.admit(heldBack))
        {
            poco_warning(logger(), "MQTT message on " + shownTopic(topic) +
                                       " dropped: " + std::to_string(payload.size()) + " bytes, more than the " +
                                       std::to_string(maxInboxBytes) + " the handlers' inbox holds");
        }
        return;
    }
    // Handlers that fall behind lose the oldest messages, never the host
    // its memory.
    const auto pushed = inbox.emplace(topic, payload);
    unsigned long long heldBack = 0;
    if (pushed.accepted && pushed.dropped > 0 && dropLines.admit(heldBack))
    {
        poco_warning(logger(), "MQTT handlers fall behind: " + std::to_string(pushed.droppedSoFar) +
                                   " messages dropped so far, the oldest first");
    }
}

void MqttSubscription::Shared::runHandlers()
{
    for (;;)
    {
        // One message held at a time, none while the inbox is empty.
        std::pair<std::string, std::string> message;
        if (!inbox.pop(message))
            return;
        handle(message.first, message.second);
    }
}

void MqttSubscription::Shared::handle(const std::string& topic, const std::string& payload)
{
    std::vector<std::shared_ptr<Entry>> matching;
    {
        MutexLock lock(mutex);
        for (const auto& entry : entries)
            if (mqttTopicMatches(entry.second->filter, topic))
                matching.push_back(entry.second);
    }
    for (const std::shared_ptr<Entry>& entry : matching)
    {
        std::lock_guard<std::recursive_mutex> call(entry->call);
        if (!entry->active)
            continue;
        guarded(
            Poco::Message::PRIO_ERROR, "handling an MQTT message", [&] { entry->handler(topic, payload); },
            [&](const std::string& error) {
                return "exception in MQTT handler of " + entry->filter + ", error: " + error +
                       ", topic: " + shownTopic(topic);
            });
    }
}

void MqttSubscription::Shared::linkSubscribeRefused(const std::string& filter, const std::string& why)
{
    poco_error(logger(), "MQTT broker refused the subscription to " + filter + ": " + why);
}

void MqttSubscription::Shared::remove(const std::shared_ptr<Entry>& entry)
{
    bool lastOfFilter = false;
    {
        MutexLock lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second == entry)
            {
                entries.erase(it);
                auto f = filters.find(entry->filter);
                if (f != filters.end() && --f->second == 0)
                {
                    filters.erase(f);
                    lastOfFilter = true;
                }
                break;
            }
    }
    if (lastOfFilter)
        if (const auto up = liveLink())
            up->unsubscribe(entry->filter);
}

void MqttSubscription::Shared::shutdown()
{
    std::shared_ptr<MqttLink> last;
    std::vector<std::shared_ptr<Entry>> left;
    {
        MutexLock lock(mutex);
        ending = true;
        last = std::move(link);
        for (auto& entry : entries)
            left.push_back(entry.second);
        entries.clear();
        filters.clear();
    }
    // Disconnects and ends the link's threads, unless a call still holds
    // it: then the end of that call does.
    last.reset();
    connected = false;
    for (const auto& entry : left)
        entry->active = false;
    stopHandlers();
}

void MqttSubscription::Shared::stopHandlers() noexcept
{
    inbox.close();
    // A client released from inside one of its own handlers: that thread
    // ends once the handler returns.
    joinOrDetach(handlers);
}

MqttSubscription::MqttSubscription(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
    : shared_(std::move(shared)), entry_(std::move(entry))
{
}

MqttSubscription::MqttSubscription(MqttSubscription&& other) noexcept = default;

MqttSubscription& MqttSubscription::operator=(MqttSubscription&& other) noexcept
{
    if (this != &other)
    {
        cancel();
        shared_ = std::move(other.shared_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

MqttSubscription::~MqttSubscription()
{
    cancel();
}

void MqttSubscription::cancel() noexcept
{
    if (!entry_)
        return;
    guarded(Poco::Message::PRIO_ERROR, "ending an MQTT subscription", [&] {
        shared_->remove(entry_);
        // Waits for a call of the handler in progress on the client's
        // thread; from inside the handler, the lock is already this thread's.
        std::lock_guard<std::recursive_mutex> call(entry_->call);
        entry_->active = false;
    });
    entry_->active = false;
}

bool MqttSubscription::active() const noexcept
{
    return entry_ && entry_->active;
}

const std::string& MqttSubscription::filter() const noexcept
{
    static const std::string none;
    return entry_ ? entry_->filter : none;
}

MqttClient::MqttClient() : shared_(std::make_shared<MqttSubscription::Shared>())
{
    shared_->handlers = std::thread([keep = shared_] { keep->runHandlers(); });
}

MqttClient::~MqttClient()
{
    guarded(Poco::Message::PRIO_ERROR, "closing the MQTT client", [&] { shared_->shutdown(); });
}

void MqttClient::connect(const MqttSettings& settings)
{
    const MqttBrokerAddress broker = brokerAddress(settings.url);
    if (settings.minRetry.count() <= 0 || settings.maxRetry < settings.minRetry)
        throw Poco::InvalidArgumentException("MQTT settings: retry times must be positive, "
                                             "and the longest retry at least the shortest");
    if (settings.keepAlive < std::chrono::seconds(5) || settings.keepAlive > std::chrono::seconds(65535))
        throw Poco::InvalidArgumentException("MQTT settings: keep-alive must be 5 s to 65,535 s");
    if (settings.settled.count() < 0)
        throw Poco::InvalidArgumentException("MQTT settings: the time a connection takes to settle must not be "
                                             "negative");
    if (settings.user.empty() && !settings.password.empty())
        throw Poco::InvalidArgumentException("MQTT settings: a password needs a user");
    MqttSettings chosen = settings;
    if (chosen.clientId.empty())
        chosen.clientId = uniqueClientId();
    {
        MutexLock lock(shared_->mutex);
        if (shared_->configured)
            throw Poco::IllegalStateException("MQTT client already connects to " + shared_->settings.url);
        // Claimed here; the events read the settings, which stay as they
        // are from now on.
        shared_->configured = true;
        shared_->settings = std::move(chosen);
    }
    // The library is never called with the lock held: it holds a lock of
    // its own while it calls back, and the events take this one.
    std::shared_ptr<MqttLink> link;
    try
    {
        link = makeMqttLink(linkSettings(shared_->settings), broker, *shared_);
    }
    catch (...)
    {
        MutexLock lock(shared_->mutex);
        shared_->configured = false;
        throw;
    }
    {
        // In place before the first connection, so that a subscription made
        // from now on is either among those the connection makes or sent
        // by subscribe() itself.
        MutexLock lock(shared_->mutex);
        shared_->link = link;
    }
    link->start();
}

bool MqttClient::configured() const
{
    MutexLock lock(shared_->mutex);
    return shared_->configured;
}

bool MqttClient::connected() const
{
    return shared_->connected;
}

void MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    const std::string error = mqttTopicError(topic);
    if (!error.empty())
        throw Poco::InvalidArgumentException("MQTT publish refused: " + error);
    if (payload.size() > maxPayload)
        throw Poco::InvalidArgumentException("MQTT publish refused: a payload of " + std::to_string(payload.size()) +
                                             " bytes (at most " + std::to_string(maxPayload) + ")");
    checkQos(qos);
    std::shared_ptr<MqttLink> link;
    {
        MutexLock lock(shared_->mutex);
        if (!shared_->configured)
            throw Poco::IllegalStateException("MQTT publish refused: the host has no MQTT broker (start it with "
                                              "--mqtt URL)");
        if (!shared_->connected || shared_->ending)
            throw Poco::IllegalStateException("MQTT publish refused: not connected to " + shared_->settings.url);
        link = shared_->link;
    }
    link->publish(topic, payload, qos, retain);
    ++shared_->published;
}

MqttSubscription MqttClient::subscribe(const std::string& filter, Handler handler, int qos)
{
    const std::string error = mqttFilterError(filter);
    if (!error.empty())
        throw Poco::InvalidArgumentException("MQTT subscribe refused: " + error);
    if (!handler)
        throw Poco::InvalidArgumentException("MQTT subscribe refused: no handler");
    checkQos(qos);
    auto entry = std::make_shared<MqttSubscription::Entry>();
    entry->filter = filter;
    entry->qos = qos;
    entry->handler = std::move(handler);
    bool first = false;
    {
        MutexLock lock(shared_->mutex);
        shared_->entries[shared_->nextId++] = entry;
        first = shared_->filters[filter]++ == 0;
    }
    // A second subscription at a higher QoS asks the broker again. When
    // not connected, the next connection subscribes.
    if (first || qos > 0)
        if (const auto up = shared_->liveLink())
            up->subscribe(filter, qos);
    return MqttSubscription(shared_, entry);
}

MqttStatus MqttClient::status() const
{
    MqttStatus st;
    MutexLock lock(shared_->mutex);
    st.configured = shared_->configured;
    st.connected = shared_->connected;
    st.broker = shared_->settings.url;
    st.clientId = shared_->settings.clientId;
    for (const auto& [filter, uses] : shared_->filters)
        st.subscriptions.emplace_back(filter, uses);
    st.published = shared_->published;
    st.received = shared_->received;
    st.connects = shared_->connects;
    st.dropped = shared_->inbox.dropped();
    st.shortConnections = shared_->shortConnections;
    st.protocolErrors = shared_->protocolErrors;
    st.stalls = shared_->stalls;
    st.lastError = shared_->lastError;
    return st;
}

} // namespace qrn
