// The launch of a program without settings: a LaunchSpec with only its
// path, folder, streams and mark, so that both kinds of launch take one path
// on each platform.
#include "supervisor/ChildProcess.h"

namespace qrn {

Poco::ProcessHandle launchProgram(const std::string& path, const std::string& folder, std::shared_ptr<void>* tree,
                                  int out, int err, unsigned long long launch)
{
    LaunchSpec spec;
    spec.path = path;
    spec.folder = folder;
    spec.out = out;
    spec.err = err;
    spec.launch = launch;
    return launchProgram(spec, tree);
}

} // namespace qrn
