#include "HomeFolder.h"

#include <Poco/UnicodeConverter.h>

#include <windows.h>

namespace qrn {

namespace {

std::string causeOf(DWORD error)
{
    switch (error)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return "does not exist";
    case ERROR_DIRECTORY:
        return "is not a folder";
    case ERROR_ACCESS_DENIED:
        return "cannot be read: permission denied";
    default:
        return "cannot be read: system error " + std::to_string(static_cast<unsigned long>(error));
    }
}

} // namespace

std::string homeFolderProblem(const std::string& path)
{
    std::wstring wide;
    Poco::UnicodeConverter::toUTF16(path, wide);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return causeOf(::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return "is not a folder";
    // Listing it is what the host will do; an access control list may allow
    // the attributes and still refuse that.
    std::wstring pattern = wide;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        // An empty folder lists nothing, not even "." at the root of a drive.
        return error == ERROR_FILE_NOT_FOUND ? std::string() : causeOf(error);
    }
    ::FindClose(find);
    return {};
}

} // namespace qrn
