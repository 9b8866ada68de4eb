// What a launched microservice is given of the host's open descriptors (on
// Windows, its inheritable handles): the three standard streams only.
#include "SupervisorTestSupport.h"

#include <chrono>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qrn::test {
namespace {

// A file the test holds open where a child of the test could inherit it:
// inheritable on Windows, without close-on-exec on Linux.
class InheritableFile
{
public:
    explicit InheritableFile(const std::string& path)
    {
#ifdef _WIN32
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
#endif
    }
    ~InheritableFile()
    {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
#else
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }
    InheritableFile(const InheritableFile&) = delete;
    InheritableFile& operator=(const InheritableFile&) = delete;

    bool isOpen() const
    {
#ifdef _WIN32
        DWORD flags = 0;
        return handle_ != INVALID_HANDLE_VALUE && ::GetHandleInformation(handle_, &flags) &&
               (flags & HANDLE_FLAG_INHERIT);
#else
        return fd_ >= 0 && ::fcntl(fd_, F_GETFD) == 0;
#endif
    }
    /// The descriptor's number or the handle's value, as the probe takes it.
    long long value() const
    {
#ifdef _WIN32
        return static_cast<long long>(reinterpret_cast<ULONG_PTR>(handle_));
#else
        return fd_;
#endif
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

#ifdef _WIN32
// For its lifetime the test's stdout and stderr, which the microservices it
// launches then get as theirs, go to a file.
class StandardStreamsTo
{
public:
    explicit StandardStreamsTo(const std::string& path)
        : file_(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)),
          oldOut_(::GetStdHandle(STD_OUTPUT_HANDLE)), oldErr_(::GetStdHandle(STD_ERROR_HANDLE))
    {
        if (file_ == INVALID_HANDLE_VALUE)
            return;
        ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
        ::SetStdHandle(STD_ERROR_HANDLE, file_);
    }
    ~StandardStreamsTo()
    {
        if (file_ == INVALID_HANDLE_VALUE)
            return;
        ::SetStdHandle(STD_OUTPUT_HANDLE, oldOut_);
        ::SetStdHandle(STD_ERROR_HANDLE, oldErr_);
        ::CloseHandle(file_);
    }
    StandardStreamsTo(const StandardStreamsTo&) = delete;
    StandardStreamsTo& operator=(const StandardStreamsTo&) = delete;

private:
    HANDLE file_, oldOut_, oldErr_;
};
#endif

TEST_F(SupervisorTest, AMicroserviceHoldsNoHandleOfTheHostButItsStandardStreams)
{
    const std::string name = nameOf("holds");
    const std::string path = msFolder + "/" + name;
    InheritableFile held(path + ".held");
    ASSERT_TRUE(held.isOpen()) << "the test could not hold " << path << ".held where a child may inherit it";
    addProbe(name, "holds " + std::to_string(held.value()));

    {
#ifdef _WIN32
        // What the probe writes reaches this file only through the standard
        // handles the launch passed on (Linux captures it: tested elsewhere).
        const StandardStreamsTo output(path + ".out");
#endif
        manager().start("127.0.0.1", 8790);
    }

    std::vector<ProbeEvent> holds;
    ASSERT_TRUE(eventually([&] { return !(holds = eventsOf(path, "holds")).empty(); }, std::chrono::seconds(30)))
        << "the microservice never said what it holds\n"
        << log->dump();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].number("handle"), held.value());
    EXPECT_EQ(holds[0].number("held"), 0) << "the microservice inherited the host's " << path << ".held";
#ifdef _WIN32
    std::string output;
    EXPECT_TRUE(eventually(
        [&] {
            output = readFile(path + ".out");
            // (A line ends in "\r\n" there: the probe's streams are in text mode.)
            return output.find("out") != std::string::npos && output.find("err") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << "what the microservice wrote to its stdout and stderr: \"" << output << "\"";
#endif
    manager().stop();
}

} // namespace
} // namespace qrn::test
