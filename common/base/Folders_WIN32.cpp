// Windows: the executable's own path from the module table, as UTF-8.
#include <quarn/Folders.h>

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <vector>

namespace qrn {

std::string executablePath()
{
    // Long paths may exceed MAX_PATH; grow until the name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;)
    {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            throw Poco::SystemException("GetModuleFileNameW failed", static_cast<int>(::GetLastError()));
        if (n < buf.size())
        {
            std::string path;
            Poco::UnicodeConverter::toUTF8(std::wstring(buf.data(), n), path);
            return path;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace qrn
