// The launch of a program without settings: a LaunchRequest with only its
// path, folder, streams and mark, so that both kinds of launch take one path
// on each platform.
#include "supervisor/ChildProcess.h"

namespace qrn {

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>* tree,
                                  int out, int err, unsigned long long launch)
{
    LaunchRequest request;
    request.path = path;
    request.folder = folder;
    request.out = out;
    request.err = err;
    request.launch = launch;
    return launchProgram(request, tree);
}

} // namespace qrn
