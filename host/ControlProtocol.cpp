/*
 * Translates requests and replies between their structs and the single text lines that the channel
 * carries. Two tables pair verbs and outcomes with their words and serve both writing and parsing,
 * so the two directions agree. Parsing a request is strict and explains a refusal, parsing a reply
 * only checks the first word, and writing a reply cleans and cuts the text so that it stays one
 * bounded line.
 */
#include "ControlProtocol.h"

#include <utility>

namespace qrn {

namespace {

struct VerbWord
{
    ControlVerb verb;
    const char* word;
};
// A verb without a row here would be written as "?" and not be recognised when read.
constexpr VerbWord verbWords[] = {{ControlVerb::stop, "stop"},
                                  {ControlVerb::start, "start"},
                                  {ControlVerb::restart, "restart"},
                                  {ControlVerb::reload, "reload"}};

struct OutcomeWord
{
    ControlOutcome outcome;
    const char* word;
};
constexpr OutcomeWord outcomeWords[] = {{ControlOutcome::done, "done"},
                                        {ControlOutcome::unknown, "unknown"},
                                        {ControlOutcome::refused, "refused"},
                                        {ControlOutcome::failed, "failed"},
                                        {ControlOutcome::invalid, "invalid"}};

bool isControlCharacter(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character; as unsigned it is 195.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

void dropTrailingCr(std::string& line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

} // namespace

const char* controlVerbWord(ControlVerb verb)
{
    for (const VerbWord& v : verbWords)
        if (v.verb == verb)
            return v.word;
    return "?";
}

std::optional<ControlVerb> controlVerbOf(const std::string& word)
{
    for (const VerbWord& v : verbWords)
        if (word == v.word)
            return v.verb;
    return std::nullopt;
}

bool controlVerbTakesName(ControlVerb verb)
{
    return verb != ControlVerb::reload;
}

std::optional<ControlRequest> parseControlRequest(std::string line, std::string& problem)
{
    dropTrailingCr(line);
    // The newline is already off but counts towards the bound, so 4095 bytes pass and 4096 do not.
    if (line.size() >= maxControlLine)
    {
        problem = "a request takes less than " + std::to_string(maxControlLine) + " bytes";
        return std::nullopt;
    }
    for (char c : line)
        if (isControlCharacter(c))
        {
            problem = "a request is one line of text, without control characters";
            return std::nullopt;
        }
    // Only the first space separates, so a name may hold spaces: "stop my prog" names "my prog".
    // Without a space, substr() takes the whole line as the word.
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::optional<ControlVerb> verb = controlVerbOf(word);
    if (!verb)
    {
        problem = word.empty()
                      ? std::string("empty request; the requests are stop, start, restart NAME and reload")
                      : "unknown request '" + word + "'; the requests are stop, start, restart NAME and reload";
        return std::nullopt;
    }
    ControlRequest request;
    request.verb = *verb;
    if (space != std::string::npos)
        request.name = line.substr(space + 1);
    // Catches both "stop" and "stop " with nothing after the space.
    if (controlVerbTakesName(*verb) && request.name.empty())
    {
        problem = word + " needs a program name";
        return std::nullopt;
    }
    // Tests the space, not the name, so "reload " is refused too.
    if (!controlVerbTakesName(*verb) && space != std::string::npos)
    {
        problem = word + " takes no program name";
        return std::nullopt;
    }
    return request;
}

std::string controlRequestLine(const ControlRequest& request)
{
    std::string line = controlVerbWord(request.verb);
    if (controlVerbTakesName(request.verb))
        line += " " + request.name;
    return line + "\n";
}

std::string controlReplyLine(const ControlReply& reply)
{
    // Stands when the outcome has no row in the table.
    std::string line = "failed";
    for (const OutcomeWord& o : outcomeWords)
        if (o.outcome == reply.outcome)
            line = o.word;
    line += ' ';
    // Leaves one byte for the newline: after "done " there is room for 4096 - 1 - 5 = 4090 bytes
    // of text.
    const std::size_t room = maxControlLine - 1 - line.size();
    for (std::size_t i = 0; i < reply.text.size() && i < room; ++i)
        line += isControlCharacter(reply.text[i]) ? ' ' : reply.text[i];
    return line + "\n";
}

std::optional<ControlReply> parseControlReply(std::string line)
{
    dropTrailingCr(line);
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    // The word must match exactly. "done" alone gives an empty text, "done ok now" the text "ok
    // now".
    for (const OutcomeWord& o : outcomeWords)
        if (word == o.word)
            return ControlReply{o.outcome, space == std::string::npos ? std::string() : line.substr(space + 1)};
    return std::nullopt;
}

} // namespace qrn
