// Linux: the "#!" lines of scripts started through env, worked out the way
// the kernel and env do it, and the small reads of /proc the process scan
// shares with it.
#include "base/EnvScript.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn::procscan {

// A scan reads several small files of every process of the user, so this
// goes straight to the system: a stream per file cost more than the reads.
std::string readFile(const std::string& path)
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> splitNul(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        auto end = text.find('\0', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

namespace {

// -- Scripts started through env ---------------------------------------------
//
// "#!/usr/bin/env python3" runs env, and env execs the interpreter, so the
// process is named after the interpreter and its arguments are
// [prog, words..., script, ...]. What the line makes env run is worked out
// here the way the kernel and env do it, so that only a process with exactly
// that shape counts: a viewer or editor with the script as an argument does
// not.

// The kernel reads this much of a script for its "#!" line.
constexpr std::size_t shebangLength = 256;

bool isSplitSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The character an escape outside single quotes puts in a word (\_ is the
// one inside double quotes); 0 where env refuses the escape.
char escapedChar(char e)
{
    switch (e)
    {
    case '"':
    case '#':
    case '$':
    case '\'':
    case '\\':
        return e;
    case '_':
        return ' ';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    default:
        return 0;
    }
}

// What ${NAME} may name: letters, digits and '_', not starting with a digit.
bool isVariableName(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char n) { return std::isalnum(static_cast<unsigned char>(n)) || n == '_'; });
}

// env -S: the string split into words with env's quoting, escapes, comments
// and ${NAME} expansion, one character (or escape, or variable) at a time.
class EnvStringSplitter
{
public:
    EnvStringSplitter(const std::string& text, const EnvLookup& lookup) : _s(text), _lookup(lookup) {}

    std::optional<std::vector<std::string>> split()
    {
        for (_i = 0; _i < _s.size(); ++_i)
        {
            switch (step())
            {
            case Step::Next:
                break;
            case Step::End:
                endWord();
                return _words;
            case Step::Refuse:
                return std::nullopt;
            }
        }
        if (_sq || _dq)
            return std::nullopt;
        endWord();
        return _words;
    }

private:
    enum class Step
    {
        Next,  // on to the next character
        End,   // the rest of the string is ignored (a comment, \c)
        Refuse // env refuses the string
    };

    void endWord()
    {
        if (_inWord)
            _words.push_back(_word);
        _word.clear();
        _inWord = false;
    }

    Step step()
    {
        const char c = _s[_i];
        if (_sq)
            singleQuoted(c);
        else if (c == '\'' && !_dq)
            _sq = _inWord = true;
        else if (c == '"')
        {
            _dq = !_dq;
            _inWord = true;
        }
        else if (isSplitSpace(c) && !_dq)
            endWord();
        else if (c == '#' && !_dq && !_inWord)
            return Step::End; // a comment to the end of the string
        else if (c == '\\')
            return escape();
        else if (c == '$')
            return variable();
        else
        {
            _word += c;
            _inWord = true;
        }
        return Step::Next;
    }

    // Inside single quotes only \\ and \' are escapes; the rest is as written.
    void singleQuoted(char c)
    {
        if (c == '\'')
            _sq = false;
        else if (c == '\\' && _i + 1 < _s.size() && (_s[_i + 1] == '\\' || _s[_i + 1] == '\''))
            _word += _s[++_i];
        else
            _word += c;
    }

    Step escape()
    {
        if (++_i == _s.size())
            return Step::Refuse;
        const char e = _s[_i];
        if (e == 'c')
            return _dq ? Step::Refuse : Step::End;
        if (e == '_' && !_dq)
        {
            endWord();
            return Step::Next;
        }
        const char c = escapedChar(e);
        if (!c)
            return Step::Refuse;
        _word += c;
        _inWord = true;
        return Step::Next;
    }

    // Only ${NAME}; an unset or empty value outside quotes makes no word.
    Step variable()
    {
        const auto close = _s.find('}', _i);
        if (_i + 1 >= _s.size() || _s[_i + 1] != '{' || close == std::string::npos)
            return Step::Refuse;
        const std::string name = _s.substr(_i + 2, close - _i - 2);
        if (!isVariableName(name))
            return Step::Refuse;
        const std::string value = _lookup(name);
        _word += value;
        _inWord = _inWord || !value.empty();
        _i = close;
        return Step::Next;
    }

    const std::string& _s;
    const EnvLookup& _lookup;
    std::size_t _i = 0;
    std::vector<std::string> _words;
    std::string _word;
    bool _inWord = false; // an empty quoted word ("") still counts
    bool _sq = false;     // inside single quotes
    bool _dq = false;     // inside double quotes
};

} // namespace

std::optional<std::vector<std::string>> splitEnvString(const std::string& text, const EnvLookup& lookup)
{
    return EnvStringSplitter(text, lookup).split();
}

namespace {

enum class EnvArg
{
    None,
    Required,
    Optional // only as --name=value
};

struct EnvOption
{
    const char* name; // the long form, or null
    char shortName;   // or 0
    EnvArg arg;
    bool runsNothing; // env prints or refuses a program instead
};

// GNU env's options, and BSD's -P (a search path for the program).
const EnvOption envOptions[] = {
    {"ignore-environment", 'i', EnvArg::None, false},
    {"null", '0', EnvArg::None, true},
    {"unset", 'u', EnvArg::Required, false},
    {"chdir", 'C', EnvArg::Required, false},
    {"split-string", 'S', EnvArg::Required, false},
    {"debug", 'v', EnvArg::None, false},
    {"block-signal", 0, EnvArg::Optional, false},
    {"default-signal", 0, EnvArg::Optional, false},
    {"ignore-signal", 0, EnvArg::Optional, false},
    {"list-signal-handling", 0, EnvArg::None, false},
    {"help", 0, EnvArg::None, true},
    {"version", 0, EnvArg::None, true},
    {nullptr, 'P', EnvArg::Required, false},
};

// A long option by its full name or an unambiguous abbreviation, as getopt
// takes it.
const EnvOption* longOption(const std::string& name)
{
    const EnvOption* found = nullptr;
    for (const auto& o : envOptions)
    {
        if (!o.name)
            continue;
        if (name == o.name)
            return &o;
        if (std::string(o.name).compare(0, name.size(), name) == 0)
        {
            if (found)
                return nullptr;
            found = &o;
        }
    }
    return found;
}

const EnvOption* shortOption(char c)
{
    for (const auto& o : envOptions)
        if (o.shortName == c)
            return &o;
    return nullptr;
}

// The command env runs for the argument of its "#!" line: the program and
// the words it passes before the script. Nothing when env would not run one
// from the line alone: it refuses the line, only prints (-0, --help, ...), or
// would take the script itself as an option's value or as the program.
std::optional<std::vector<std::string>> envCommand(const std::string& lineArg, const EnvLookup& lookup)
{
    std::deque<std::string> args;
    if (!lineArg.empty())
        args.push_back(lineArg);
    // Options, with "+" getopt semantics: the first operand ends them.
    while (!args.empty())
    {
        const std::string a = args.front();
        if (a.size() < 2 || a[0] != '-')
            break;
        args.pop_front();
        if (a == "--")
            break;
        const EnvOption* option = nullptr;
        std::optional<std::string> value;
        if (a[1] == '-')
        {
            const auto eq = a.find('=');
            option = longOption(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (!option || (eq != std::string::npos && option->arg == EnvArg::None))
                return std::nullopt;
            if (eq != std::string::npos)
                value = a.substr(eq + 1);
        }
        else
        {
            // A cluster such as "-iS..."; the first option taking a value
            // takes the rest of the cluster, or else the next argument. A
            // space in the cluster ("-i python3" without -S) is refused.
            for (std::size_t k = 1; k < a.size(); ++k)
            {
                option = shortOption(a[k]);
                if (!option || option->runsNothing)
                    return std::nullopt;
                if (option->arg != EnvArg::None)
                {
                    if (k + 1 < a.size())
                        value = a.substr(k + 1);
                    break;
                }
            }
        }
        if (option->runsNothing)
            return std::nullopt;
        if (option->arg == EnvArg::Required && !value)
        {
            if (args.empty())
                return std::nullopt;
            value = args.front();
            args.pop_front();
        }
        if (option->shortName == 'S')
        {
            const auto words = splitEnvString(*value, lookup);
            if (!words)
                return std::nullopt;
            args.insert(args.begin(), words->begin(), words->end());
        }
    }
    if (!args.empty() && args.front() == "-")
        args.pop_front(); // the old spelling of -i
    while (!args.empty() && args.front().find('=') != std::string::npos)
        args.pop_front();
    if (args.empty())
        return std::nullopt;
    return std::vector<std::string>(args.begin(), args.end());
}

// The "#!" line of a regular file as the kernel splits it: the interpreter
// and the rest of the line as one argument (empty when there is none).
bool readShebang(const std::string& path, std::string& interpreter, std::string& argument)
{
    // Not blocking on a fifo or a device that merely has the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char buf[shebangLength];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 2 || buf[0] != '#' || buf[1] != '!')
        return false;
    std::string line(buf + 2, static_cast<std::size_t>(n) - 2);
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && isBlank(line.back()))
        line.pop_back();
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i]))
        ++i;
    interpreter = line.substr(start, i - start);
    while (i < line.size() && isBlank(line[i]))
        ++i;
    argument = line.substr(i);
    return !interpreter.empty();
}

} // namespace

bool startedThroughEnv(pid_t pid, const std::vector<std::string>& argv, std::size_t scriptArg)
{
    if (scriptArg == 0 || scriptArg >= argv.size() || argv[scriptArg].empty())
        return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    // ${NAME} in a -S string: env expands it from the environment it was
    // given, which the interpreter inherits (less what the line itself
    // changes, which a line rarely expands as well).
    std::optional<std::vector<std::string>> environment;
    const EnvLookup lookup = [&](const std::string& name) {
        if (!environment)
            environment = splitNul(readFile(dir + "/environ"));
        for (const auto& entry : *environment)
            if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
                return entry.substr(name.size() + 1);
        return std::string();
    };
    const std::string& script = argv[scriptArg];
    // As the process sees the path, whatever its root or folder.
    const std::string path = (script[0] == '/' ? dir + "/root" : dir + "/cwd/") + script;
    std::string interpreter;
    std::string argument;
    if (!readShebang(path, interpreter, argument) || baseName(interpreter) != "env")
        return false;
    const auto command = envCommand(argument, lookup);
    return command && command->size() == scriptArg && baseName(argv[0]) == baseName((*command)[0]) &&
           std::equal(command->begin() + 1, command->end(), argv.begin() + 1);
}

} // namespace qrn::procscan
