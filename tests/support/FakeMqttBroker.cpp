/*
 * Runs a loopback listener on one thread and hands each client that sends a readable CONNECT to
 * the test's callback. For each connection, the serving loop reads one packet, parses it, stores
 * the result under a mutex, sends the CONNACK and then calls the callback. A Poco exception
 * anywhere on that path drops only that client. The static packet helpers keep no state, so a
 * callback can use them on its own socket. Destruction raises a flag that both the loop and the
 * callback are expected to watch.
 */
#include "FakeMqttBroker.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace qrn::test {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;
#endif

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 200 gives 0xC8
// (72 plus the high bit), then 0x01. The do-while makes 0 still yield one byte.
std::string remainingLength(std::size_t length)
{
    std::string out;
    do
    {
        unsigned char byte = static_cast<unsigned char>(length % 128);
        length /= 128;
        if (length > 0)
            byte |= 0x80;
        out += static_cast<char>(byte);
    } while (length > 0);
    return out;
}

// The size goes out high byte first and must fit 16 bits, so text may be at most 65535 bytes.
std::string lengthPrefixed(const std::string& text)
{
    std::string out;
    out += static_cast<char>((text.size() >> 8) & 0xff);
    out += static_cast<char>(text.size() & 0xff);
    return out + text;
}

// Reads `count` bytes, or throws.
void receiveAll(Poco::Net::StreamSocket& peer, char* into, std::size_t count)
{
    std::size_t got = 0;
    // TCP is a byte stream, so one receive may return only part of what was asked for.
    while (got < count)
    {
        const int n = peer.receiveBytes(into + got, static_cast<int>(count - got));
        if (n <= 0)
            throw Poco::IOException("the client closed the connection");
        got += static_cast<std::size_t>(n);
    }
}

// A length-prefixed field of a CONNECT body at `pos`, or throws.
std::string field(const std::string& body, std::size_t& pos)
{
    if (pos + 2 > body.size())
        throw Poco::DataFormatException("CONNECT cut short");
    // The casts keep bytes from 0x80 up from being sign-extended; 0x01 0x2C gives 300.
    const std::size_t length = (static_cast<unsigned char>(body[pos]) << 8) | static_cast<unsigned char>(body[pos + 1]);
    pos += 2;
    if (pos + length > body.size())
        throw Poco::DataFormatException("CONNECT cut short");
    std::string out = body.substr(pos, length);
    pos += length;
    return out;
}

FakeMqttBroker::Connect parseConnect(const std::string& packet)
{
    if (packet.empty() || static_cast<unsigned char>(packet[0]) != 0x10)
        throw Poco::DataFormatException("the first packet is no CONNECT");
    // Past the fixed header: the command byte and the remaining length.
    std::size_t pos = 1;
    // Stops on the last length byte, the first without the high bit, so the body starts one past
    // it.
    while (pos < packet.size() && (static_cast<unsigned char>(packet[pos]) & 0x80))
        ++pos;
    const std::string body = packet.substr(pos + 1);
    pos = 0;
    field(body, pos); // the protocol's name
    if (pos + 4 > body.size())
        throw Poco::DataFormatException("CONNECT cut short");
    const unsigned char flags = static_cast<unsigned char>(body[pos + 1]);
    pos += 4; // level, flags, keep-alive
    FakeMqttBroker::Connect connect;
    connect.clientId = field(body, pos);
    // The will fields are unused but must be stepped over, or the user name would be read from the
    // will topic.
    if (flags & 0x04)
    {
        field(body, pos); // will topic
        field(body, pos); // will message
    }
    if (flags & 0x80)
    {
        connect.hasUser = true;
        connect.user = field(body, pos);
    }
    if (flags & 0x40)
    {
        connect.hasPassword = true;
        connect.password = field(body, pos);
    }
    return connect;
}

} // namespace

FakeMqttBroker::FakeMqttBroker(Behaviour behaviour, int receiveBuffer) : behaviour_(std::move(behaviour))
{
    // Port 0 lets the system choose, so the real port is known only after binding.
    listener_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    if (receiveBuffer > 0)
        listener_.setReceiveBufferSize(receiveBuffer); // inherited by the accepted connections
    listener_.listen(16);
    port_ = listener_.address().port();
    // Started last, because the thread uses the listener at once; clients can connect as soon as
    // the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

FakeMqttBroker::~FakeMqttBroker()
{
    // Must come before the join, or the loop would never end. An idle loop notices within about
    // 100 ms, but a client that connected and stays silent can hold it for 10 seconds.
    ending_ = true;
    thread_.join();
}

std::vector<FakeMqttBroker::Connect> FakeMqttBroker::connects() const
{
    // The serving thread may be appending, so callers get a copy made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
}

std::size_t FakeMqttBroker::connectCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_.size();
}

// The payload has no length of its own; it runs to the end of the packet. Topic "a/b", payload
// "hi", QoS 1 and mid 7 give a 9-byte body (2+3+2+2) behind 0x32 0x09.
std::string FakeMqttBroker::publishPacket(const std::string& topic, const std::string& payload, int qos,
                                          std::uint16_t mid)
{
    std::string body = lengthPrefixed(topic);
    if (qos > 0)
    {
        body += static_cast<char>(mid >> 8);
        body += static_cast<char>(mid & 0xff);
    }
    body += payload;
    return std::string(1, static_cast<char>(0x30 | (qos << 1))) + remainingLength(body.size()) + body;
}

void FakeMqttBroker::sendAll(Poco::Net::StreamSocket& peer, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const int n = peer.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), noSignal);
        if (n <= 0)
            throw Poco::IOException("the connection takes nothing more");
        sent += static_cast<std::size_t>(n);
    }
}

// Makes one send at most, so the caller must advance by the count returned.
std::size_t FakeMqttBroker::sendSome(Poco::Net::StreamSocket& peer, const char* bytes, std::size_t size)
{
    // A send that would block fails with "would block" rather than a
    // time-out: the wait is the poll's.
    if (!peer.poll(peer.getSendTimeout(), Poco::Net::Socket::SELECT_WRITE))
        return 0;
    const int n = peer.sendBytes(bytes, static_cast<int>(size), noSignal);
    if (n < 0)
        throw Poco::IOException("the connection takes nothing more");
    return static_cast<std::size_t>(n);
}

// After false, `packet` may hold a partial packet and bytes are already consumed, so the stream
// can't be resumed at a packet boundary. The receive timeout stays set on `peer` afterwards.
bool FakeMqttBroker::readPacket(Poco::Net::StreamSocket& peer, std::string& packet, Poco::Timespan timeout)
{
    try
    {
        peer.setReceiveTimeout(timeout);
        char byte = 0;
        receiveAll(peer, &byte, 1);
        packet.assign(1, byte);
        std::size_t length = 0;
        std::size_t scale = 1;
        for (int i = 0; i < 4; ++i)
        {
            receiveAll(peer, &byte, 1);
            packet += byte;
            // Undoes the encoding above: 0xC8 0x01 gives 72 + 1 * 128 = 200.
            length += (static_cast<unsigned char>(byte) & 0x7f) * scale;
            scale *= 128;
            if (!(static_cast<unsigned char>(byte) & 0x80))
                break;
        }
        std::string body(length, '\0');
        if (length > 0)
            receiveAll(peer, &body[0], length);
        packet += body;
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void FakeMqttBroker::serve()
{
    while (!ending_)
    {
        try
        {
            if (!listener_.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket peer = listener_.acceptConnection();
            std::string packet;
            if (!readPacket(peer, packet, Poco::Timespan(10, 0)))
                continue;
            const Connect connect = parseConnect(packet);
            {
                // Held only for the append, so tests can read the list while a behaviour runs.
                // Storing before the CONNACK means a client that has its answer is already
                // counted.
                std::lock_guard<std::mutex> lock(mutex_);
                connects_.push_back(connect);
            }
            // The explicit length is needed because the last two bytes are zero and would end a
            // plain C string.
            sendAll(peer, std::string("\x20\x02\x00\x00", 4));
            behaviour_(peer, connect, ending_);
        }
        catch (const Poco::Exception&)
        {
            // That client is done with; the next one may come.
        }
    }
}

} // namespace qrn::test
