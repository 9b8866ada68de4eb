#include "supervisor/SettingsFile.h"

#include "supervisor/ProgramSettings.h"

#include "base/LogText.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <optional>

namespace qrn {

namespace {

/// The most bytes of the file's own text that an error line quotes.
constexpr std::size_t quotedLimit = 80;

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// One line of an environment file: the variable, none for a blank line or
/// a comment; `problem` says why a line is neither.
std::optional<std::pair<std::string, std::string>> environmentLine(std::string line, std::string& problem)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    line = trimmed(line);
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    if (line.compare(0, 7, "export ") == 0 || line.compare(0, 7, "export\t") == 0)
        line = trimmed(line.substr(7));
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
    {
        problem = "not NAME=value: " + quotedFileText(line);
        return std::nullopt;
    }
    const std::string name = trimmed(line.substr(0, equals));
    const std::string nameProblem = variableNameProblem(name);
    if (!nameProblem.empty())
    {
        problem = "variable name " + quotedFileText(name) + " " + nameProblem;
        return std::nullopt;
    }
    std::string value = trimmed(line.substr(equals + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\''))
    {
        const char quote = value[0];
        std::string inside;
        std::size_t at = 1;
        for (; at < value.size() && value[at] != quote; ++at)
        {
            // In double quotes a backslash takes the next character as it is
            // (\n and \t as the control characters), as the shell does for
            // the ones it escapes there.
            if (quote == '"' && value[at] == '\\' && at + 1 < value.size() &&
                std::string("\\\"$`nt").find(value[at + 1]) != std::string::npos)
            {
                const char next = value[++at];
                inside += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            }
            else
                inside += value[at];
        }
        if (at == value.size())
        {
            problem = "the value of " + quotedFileText(name) + " has no closing quote";
            return std::nullopt;
        }
        const std::string rest = trimmed(value.substr(at + 1));
        if (!rest.empty() && rest[0] != '#')
        {
            problem = "text after the closing quote of " + quotedFileText(name) + "'s value: " + quotedFileText(rest);
            return std::nullopt;
        }
        value = inside;
    }
    if (value.find('\0') != std::string::npos)
    {
        problem = "the value of " + quotedFileText(name) + " holds a NUL character";
        return std::nullopt;
    }
    return std::make_pair(name, value);
}

} // namespace

std::string quotedFileText(const std::string& text)
{
    return "'" + logText(text, quotedLimit, CutNote::Plain) + "'";
}

// The mark's names are refused: the supervisor sets them for every launch,
// and a program that lost its mark could not be found again.
std::string variableNameProblem(const std::string& key)
{
    if (key.empty())
        return "is empty";
    if (key.find('=') != std::string::npos)
        return "holds '='";
    if (key.find('\0') != std::string::npos)
        return "holds a NUL character";
    if (key.find_first_of(" \t\r\n\v\f") != std::string::npos)
        return "holds white space";
    const std::string mark = "QUARN_SUPERVISOR";
    if (key.compare(0, mark.size(), mark) == 0 && (key.size() == mark.size() || key[mark.size()] == '_'))
        return "is one of the supervisor's own (" + mark + "...), set for every launch";
    return std::string();
}

std::string readSettingsText(const std::string& path)
{
    std::string reason;
    try
    {
        // Only a regular file: opening a FIFO could wait forever, and a
        // device could have no end.
        if (!Poco::File(path).isFile())
            reason = "not a regular file";
        else
        {
            Poco::FileInputStream in(path);
            std::string whole;
            char chunk[16384];
            while (in && whole.size() <= settingsFileLimit)
            {
                in.read(chunk, sizeof chunk);
                whole.append(chunk, static_cast<std::size_t>(in.gcount()));
            }
            if (in.bad())
                reason = "cannot be read";
            else if (whole.size() > settingsFileLimit)
                reason =
                    "larger than " + std::to_string(settingsFileLimit / 1024) + " KiB, the most such a file may hold";
            else
                return whole;
        }
    }
    catch (const Poco::Exception& e)
    {
        reason = std::string("cannot be read (") + e.name() + ")";
    }
    throw Poco::IOException(path + ": " + reason);
}

std::vector<std::pair<std::string, std::string>> readEnvironmentFile(const std::string& path)
{
    const std::string text = readSettingsText(path);
    std::vector<std::pair<std::string, std::string>> variables;
    std::size_t start = 0;
    // A byte order mark, as editors on Windows write one.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    for (std::size_t number = 1; start < text.size(); ++number)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string problem;
        auto variable = environmentLine(text.substr(start, end - start), problem);
        if (!problem.empty())
            throw Poco::DataFormatException(path + ":" + std::to_string(number) + ": " + problem);
        if (variable)
            variables.push_back(std::move(*variable));
        start = end + 1;
    }
    return variables;
}

} // namespace qrn
