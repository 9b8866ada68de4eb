// The notification posted for each accepted microservice report.
#pragma once

#include <quarn/QuarnPluginsExport.h>

#include <Poco/Notification.h>

#include <string>

namespace qrn {

/// One accepted report of a microservice: its address, port, guid and type
/// number. Posted on the common notification center under the name
/// "MSNotification", from a thread-pool thread.
class QRN_PLUGINS_API MSNotification : public Poco::Notification
{
public:
    MSNotification();
    ~MSNotification() override;

    std::string name() const override;

    void setIp(std::string ip) { ip_ = std::move(ip); }
    void setPort(unsigned short port) { port_ = port; }
    void setGuid(std::string guid) { guid_ = std::move(guid); }
    void setType(int type) { type_ = type; }

    std::string getIp() const { return ip_; }
    unsigned short getPort() const { return port_; }
    std::string getGuid() const { return guid_; }

private:
    std::string ip_ = "127.0.0.1";
    unsigned short port_ = 0;
    std::string guid_;
    [[maybe_unused]] int type_ = 0; // carried, not read: no part of the host interprets it
};

} // namespace qrn
