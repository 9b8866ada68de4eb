// The system loader maps a library's segments as its program headers say and
// trusts them: a plugin file cut short (an interrupted copy, a full disk)
// gets pages mapped past the file's end, and the first touch of one raises
// SIGBUS inside dlopen. Its headers are therefore read from the file and
// checked against its size (ElfLayout) before dlopen sees it, and a file
// that fails is refused in the words of the other refusals.
//
// The check and the load must see the same file. It is read through one
// descriptor, opened once; dlopen opens the path again, so the path must
// still name the inode that was checked, at the size that was checked, when
// dlopen is called: a file replaced meanwhile (an installer renaming a new
// copy into place) is checked again. Loading through "/proc/self/fd/N"
// instead would close that last window of microseconds, but the library
// would then carry that name for good: in the loader's list, in dladdr(),
// in a debugger, and the loader takes a later open of the same name, after
// the number has been reused, for the same library. What no check can keep
// out is a write into the checked inode itself; that ends the process as
// surely one second after the load as one microsecond before it, which is
// why libraries are replaced by renaming, never by writing over them.
#include "pluginhost/LibraryCheck.h"
#include "pluginhost/ElfLayout.h"

#include <Poco/Exception.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The header of the image this code is part of, placed by the linker: what
// the system loader accepts in this process.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace qrn {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw Poco::LibraryLoadException(path + ": " + why);
}

/// The first read takes this much: the headers of every library built by
/// the usual linkers lie in it. A program header table further on is read
/// in a second read, as far as it goes.
constexpr std::size_t kFirstRead = 64 * 1024;

/// Checks this many times whether the path still names the file checked:
/// once for a file replaced while it was read, once more to be sure.
constexpr int kAttempts = 3;

ElfTarget thisProcess()
{
    ElfTarget target;
    target.elfClass = __ehdr_start.e_ident[EI_CLASS];
    target.byteOrder = __ehdr_start.e_ident[EI_DATA];
    target.machine = __ehdr_start.e_machine;
    return target;
}

std::string className(unsigned elfClass)
{
    return elfClass == ELFCLASS64 ? "ELF64" : elfClass == ELFCLASS32 ? "ELF32" : "class " + std::to_string(elfClass);
}

std::string targetText(unsigned elfClass, unsigned byteOrder, unsigned machine)
{
    return className(elfClass) + (byteOrder == ELFDATA2MSB ? " big-endian" : " little-endian") + " machine " +
           std::to_string(machine);
}

/// An open descriptor, closed when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

std::string systemText(int error)
{
    return std::strerror(error);
}

/// Reads `n` bytes at `offset` into `bytes` (which it resizes); false if the
/// file ended first (it shrank since fstat).
bool readAt(const std::string& path, int fd, std::uint64_t offset, std::size_t n, std::vector<unsigned char>& bytes)
{
    bytes.resize(n);
    std::size_t done = 0;
    while (done < n)
    {
        const ssize_t got = ::pread(fd, bytes.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            refuse(path, "cannot read the file: " + systemText(errno));
        if (got == 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

struct Identity
{
    dev_t device;
    ino_t inode;
    off_t size;
    bool operator==(const Identity& o) const { return device == o.device && inode == o.inode && size == o.size; }
};

/// Checks the file the path names now; returns which file that was.
Identity checkFile(const std::string& path, const ElfTarget& target)
{
    // Without blocking: a FIFO named like a plugin must not hold the
    // host's start-up until someone writes to it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        refuse(path, "cannot open the file: " + systemText(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        refuse(path, "cannot read the file: " + systemText(errno));
    if (!S_ISREG(st.st_mode))
        refuse(path, "not a regular file");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    std::vector<unsigned char> bytes;
    ElfLayout layout;
    std::uint64_t want = size < kFirstRead ? size : kFirstRead;
    for (;;)
    {
        if (!readAt(path, fd.get(), 0, static_cast<std::size_t>(want), bytes))
            refuse(path, "the file shrank while it was read");
        layout = checkElfLayout(bytes.data(), bytes.size(), size, target);
        if (layout.status != ElfLayout::Status::Incomplete || layout.needed <= want)
            break;
        want = layout.needed; // within the file's size, as checked
    }
    switch (layout.status)
    {
    case ElfLayout::Status::Malformed:
        refuse(path, "malformed ELF image: " + layout.error);
    case ElfLayout::Status::OtherTarget:
        refuse(path, "ELF image for another machine: " + targetText(layout.elfClass, layout.byteOrder, layout.machine) +
                         " (this process: " + targetText(target.elfClass, target.byteOrder, target.machine) + ")");
    case ElfLayout::Status::Incomplete:
        refuse(path, "cannot read the file's headers");
    case ElfLayout::Status::NotAnImage: // the loader refuses it in its own words
    case ElfLayout::Status::Sound:
        break;
    }
    return Identity{st.st_dev, st.st_ino, st.st_size};
}

} // namespace

void checkLibraryBinds(const std::string& path)
{
    const ElfTarget target = thisProcess();
    for (int attempt = 1;; ++attempt)
    {
        const Identity checked = checkFile(path, target);
        struct stat now;
        if (::stat(path.c_str(), &now) != 0)
            refuse(path, "cannot open the file: " + systemText(errno));
        if (checked == Identity{now.st_dev, now.st_ino, now.st_size})
            break;
        if (attempt == kAttempts)
            refuse(path, "the file kept changing while it was checked");
    }

    // Poco::SharedLibrary opens with RTLD_LAZY. Opening once with RTLD_NOW
    // first binds every symbol now, or fails with the name of the one that
    // is missing. The handle is deliberately never closed: plugin libraries
    // stay loaded for the life of the process, and the lazy open that
    // follows finds this already bound image and just counts a reference.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* reason = ::dlerror();
        // The loader's reason names the library and, for an unresolved
        // symbol, the symbol.
        throw Poco::LibraryLoadException(reason ? std::string(reason) : path);
    }
}

} // namespace qrn
