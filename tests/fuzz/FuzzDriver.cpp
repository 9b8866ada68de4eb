// Runs a fuzz target over files, without libFuzzer: every build replays the
// seed corpus and the inputs that once crashed, as a regression test.
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void runFile(const std::string& path, int& count)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++count;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; ++i)
    {
        Poco::File f(argv[i]);
        if (!f.exists())
            continue;
        if (!f.isDirectory())
        {
            runFile(argv[i], count);
            continue;
        }
        std::vector<std::string> files;
        for (Poco::DirectoryIterator it(f), end; it != end; ++it)
            if (it->isFile())
                files.push_back(it.path().toString());
        for (const auto& file : files)
            runFile(file, count);
    }
    std::cout << "replayed " << count << " inputs" << std::endl;
    const int rc = count > 0 ? 0 : 1;
#ifdef _WIN32
    // The targets leave the process-wide supervisor and plugin host running,
    // as the fuzzer does. Windows ends their threads before it destroys the
    // libraries' statics, and that teardown does not finish under Wine; the
    // replay is done, so leave without it (ExitProcess, and so _Exit, would
    // still run it).
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
#endif
    return rc;
}
