// What both platforms do to end stale copies of programs: the checks of what
// is asked and the filing of the answers; the look at the process table and
// the ending itself are the platform's (base/StaleCopyPass.h).
#include <quarn/ProcessCleaner.h>

#include "base/StaleCopyPass.h"

#include <Poco/Exception.h>

#include <set>

namespace qrn {

namespace {

using stalecopy::Target;

// An empty name is refused too. The separators are the platform's: "a\b" passes on Linux but not
// on Windows.
bool isFileName(const std::string& name)
{
    return !name.empty() && name.find_first_of(stalecopy::folderSeparators) == std::string::npos;
}

// "/opt/x/app" gives "app"; a path that ends in a separator gives an empty name, which
// isFileName() then refuses.
std::string fileNameOf(const std::string& path)
{
    const std::size_t end = path.find_last_of(stalecopy::folderSeparators);
    return end == std::string::npos ? path : path.substr(end + 1);
}

Target targetNamed(const std::string& name)
{
    return Target{name, name, std::string(), StaleCopies()};
}

} // namespace

// The first pid writes the opening words and later ones are appended, so pids 12 and 34 of "app"
// end as "cannot end running copies of app, pids: 12, 34".
void stalecopy::fileStuck(Target& target, long pid)
{
    std::string& text = target.result.error;
    text += (text.empty() ? "cannot end running copies of " + target.name + ", pids: " : ", ") + std::to_string(pid);
}

void cleanProcessByName(const std::string& imageName)
{
    if (!isFileName(imageName))
        throw Poco::InvalidArgumentException("not a program file name", imageName);
    std::vector<Target> targets{targetNamed(imageName)};
    stalecopy::endCopies(targets, StaleCopyRule::FileName, {}, {});
    if (!targets[0].result.error.empty())
        throw Poco::SystemException(targets[0].result.error);
}

std::map<std::string, std::string> cleanProcessesByName(const std::vector<std::string>& imageNames)
{
    std::map<std::string, std::string> failed;
    std::vector<Target> targets;
    std::set<std::string> seen;
    for (const std::string& name : imageNames)
    {
        // A bad name is answered on its own and does not stop the others; a repeated name makes
        // one target.
        if (!isFileName(name))
            failed[name] = "not a program file name";
        else if (seen.insert(name).second)
            targets.push_back(targetNamed(name));
    }
    try
    {
        stalecopy::endCopies(targets, StaleCopyRule::FileName, {}, {});
    }
    catch (const Poco::Exception& e)
    {
        // Linux rethrows; on Windows each target gets the exception's text, while names refused
        // above keep their own answer.
        if (!stalecopy::unreadableTableAnswersEachName)
            throw;
        for (const Target& t : targets)
            failed[t.key] = e.displayText();
        return failed;
    }
    for (const Target& t : targets)
        if (!t.result.error.empty())
            failed[t.key] = t.result.error;
    return failed;
}

std::map<std::string, StaleCopies> cleanStaleCopies(const std::vector<std::string>& programPaths,
                                                    const StaleCopyScan& scan)
{
    std::map<std::string, StaleCopies> out;
    std::vector<Target> targets;
    for (const std::string& path : programPaths)
    {
        if (out.count(path))
            continue;
        const std::string name = fileNameOf(path);
        if (!isFileName(name))
        {
            out[path].error = "not a program file name";
            continue;
        }
        // The empty entry makes a repeat of this path stop at the count() above; the pass's result
        // replaces it below. Different paths with the same file name stay separate targets, keyed
        // by path.
        out[path];
        targets.push_back(Target{path, name, path, StaleCopies()});
    }
    // Nothing is caught here, so a process table that cannot be read throws to the caller on both
    // platforms.
    stalecopy::endCopies(targets, scan.rule, scan.own, scan.ownMark);
    for (Target& t : targets)
        out[t.key] = std::move(t.result);
    return out;
}

} // namespace qrn
