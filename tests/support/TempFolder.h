// A temporary folder, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace qrn::test {

class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// The folder's path, without a trailing slash.
    const std::string& path() const { return path_; }
    /// `name` inside the folder (sub-folders created as needed for `mkdir`).
    /// `name` uses '/'; the result uses the platform's separator, so it
    /// compares equal to the paths the host builds and logs.
    std::string child(const std::string& name) const;
    std::string mkdir(const std::string& name) const;
    /// Writes `content` to `name`; `executable` sets mode 0755.
    std::string write(const std::string& name, const std::string& content, bool executable = false) const;
    /// Copies the file `from` to `name`, keeping its mode.
    std::string copy(const std::string& from, const std::string& name) const;

private:
    std::string path_;
};

/// The whole content of a file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);

} // namespace qrn::test
