// The report route as the token it is asked to check makes it, for the cost
// of the launch-token check per report: serves the route (and nothing else)
// until stdin closes, after printing the URL of a report that passes the
// check of the mode given in QUARN_BENCH_TOKENS:
//   none          no token set: every report accepted (the library's default)
//   shared        the host's shared token, launch tokens off (today's route)
//   shared+launch the shared token's reporter, with launch tokens on
//   launch        a launch's own token: the report names its program, which
//                 holds the guid
// For "launch" the supervisor runs one program, a shell script that writes
// down the token it was given and sleeps. Linux.
//
//   QUARN_BENCH_TOKENS=launch bench/http/run_instructions_per_request.sh build/bin/bench_report_tokens
//
// (the figure: instructions of the whole process per report, callgrind's
// count, which a busy machine hardly changes; compare the modes).
#include <quarn/Folders.h>
#include <quarn/Logging.h>
#include <quarn/MSManager.h>
#include <quarn/ThreadPool.h>
#include <quarn/WebApiBasic.h>

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/TemporaryFile.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

const std::string sharedToken(64, 'a');

// The token the program was launched with, once it has written it.
std::string launchedToken(const std::string& file)
{
    for (int i = 0; i < 300; ++i)
    {
        std::ifstream in(file);
        const std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (token.size() == 64)
            return token;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the program wrote no token to " + file);
}

} // namespace

int main()
{
    try
    {
        const char* modeText = std::getenv("QUARN_BENCH_TOKENS");
        const std::string mode = modeText ? modeText : "shared";
        if (mode != "none" && mode != "shared" && mode != "shared+launch" && mode != "launch")
            throw std::invalid_argument("QUARN_BENCH_TOKENS is none, shared, shared+launch or launch");
        // Lines at the host's default level, to nowhere: each report still
        // builds its "report recieved" line.
        Poco::Logger& logger = Poco::Logger::get(qrn::logName());
        logger.setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
        logger.setLevel("information");

        const std::string home = Poco::TemporaryFile::tempName();
        const std::string folder = home + "/microservices";
        Poco::File(folder).createDirectories();
        const std::string tokenFile = home + "/launch.token";
        if (mode == "launch")
        {
            const std::string program = folder + "/bench-token-" + std::to_string(::getpid());
            std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$QUARN_REPORT_TOKEN\" > '" << tokenFile
                                   << ".part' && mv '" << tokenFile << ".part' '" << tokenFile
                                   << "'\nexec sleep 100000\n";
            ::chmod(program.c_str(), 0755);
        }
        qrn::setCurrentPath(home);

        qrn::MSManager& manager = qrn::MSManager::instance();
        if (mode != "none")
            manager.setReportToken(sharedToken);
        manager.setLaunchTokens(mode == "shared+launch" || mode == "launch");
        std::shared_ptr<qrn::WebApiBasic> api = qrn::WebApiBasic::instance();
        api->start("127.0.0.1", 0);
        manager.start("127.0.0.1", api->port());

        std::string url = "http://127.0.0.1:" + std::to_string(api->port()) +
                          "/index/api/all/report?ip=127.0.0.1&port=9000&type=1&guid=bench";
        if (mode == "launch")
            url += "&token=" + launchedToken(tokenFile);
        else if (mode != "none")
            url += "&token=" + sharedToken;
        std::cout << "mode " << mode << ", report: " << url << "\nserving until stdin closes" << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored))
        {
        }
        api->stop();
        manager.stop();
        qrn::ThreadPool::defaultPool().stop();
        Poco::File(home).remove(true);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_report_tokens: " << e.what() << "\n";
        return 2;
    }
}
