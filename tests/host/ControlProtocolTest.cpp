// The control channel's lines: each request an operator or a stray peer may
// send, parsed or refused with a reason; the reply line kept to one bounded
// line; and the host's answer to the bytes a peer sent, whatever it sent.
#include "ControlChannel.h"
#include "ControlProtocol.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qrn {
namespace {

// One request line and what parsing must make of it. The verb and programName count only when
// parses is true, so the refused rows fill them with reload and an empty name as placeholders.
struct RequestCase
{
    const char* name;
    std::string line;
    bool parses;
    ControlVerb verb;
    std::string programName;
    std::string problemPart; ///< in the problem when it does not parse
};

TEST(ControlProtocol, ParsesEachRequestOrSaysWhyNot)
{
    // The row with a zero byte gives its length, 10, because a string built from the literal alone
    // would end at the zero and lose the "ng" after it. The longest row is 5 + 4096 = 4101 bytes,
    // past the bound by its name alone.
    const RequestCase cases[] = {
        {"stop a name", "stop ping", true, ControlVerb::stop, "ping", ""},
        {"start a name", "start ping", true, ControlVerb::start, "ping", ""},
        {"restart a name", "restart ping", true, ControlVerb::restart, "ping", ""},
        {"reload", "reload", true, ControlVerb::reload, "", ""},
        {"a CR before the newline is taken off", "stop ping\r", true, ControlVerb::stop, "ping", ""},
        {"a name with spaces and a folder", "stop sub dir/my prog", true, ControlVerb::stop, "sub dir/my prog", ""},
        {"a name of UTF-8", "start d\xc3\xa9lta", true, ControlVerb::start, "d\xc3\xa9lta", ""},
        {"empty", "", false, ControlVerb::reload, "", "empty request"},
        {"an unknown verb", "frobnicate ping", false, ControlVerb::reload, "", "unknown request 'frobnicate'"},
        {"verbs are lower case", "STOP ping", false, ControlVerb::reload, "", "unknown request 'STOP'"},
        {"stop without a name", "stop", false, ControlVerb::reload, "", "stop needs a program name"},
        {"stop with an empty name", "stop ", false, ControlVerb::reload, "", "stop needs a program name"},
        {"reload with a name", "reload ping", false, ControlVerb::reload, "", "reload takes no program name"},
        {"a control character", std::string("stop pi\0ng", 10), false, ControlVerb::reload, "",
         "without control characters"},
        {"a tab", "stop\tping", false, ControlVerb::reload, "", "without control characters"},
        {"an HTTP request", "GET / HTTP/1.1", false, ControlVerb::reload, "", "unknown request 'GET'"},
        {"too long", "stop " + std::string(maxControlLine, 'x'), false, ControlVerb::reload, "",
         "less than 4096 bytes"},
    };
    for (const RequestCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string problem;
        // The parser takes the line without its newline and gives the reason for a refusal through
        // problem, which is fresh for each row so that no earlier text can satisfy the check.
        const auto request = parseControlRequest(c.line, problem);
        ASSERT_EQ(c.parses, request.has_value()) << problem;
        if (request)
        {
            EXPECT_EQ(c.verb, request->verb);
            EXPECT_EQ(c.programName, request->name);
            // What the client sends is what the host parses.
            std::string again;
            // controlRequestLine() ends its line with the newline that the parser does not expect,
            // so it is checked and then cut off before the line is parsed again. For the row with
            // a CR the second trip starts from the cleaned name "ping".
            const std::string sent = controlRequestLine(*request);
            ASSERT_EQ('\n', sent.back());
            const auto back = parseControlRequest(sent.substr(0, sent.size() - 1), again);
            ASSERT_TRUE(back.has_value()) << again;
            EXPECT_EQ(request->verb, back->verb);
            EXPECT_EQ(request->name, back->name);
        }
        else
            EXPECT_NE(std::string::npos, problem.find(c.problemPart)) << problem;
    }
}

TEST(ControlProtocol, AReplyIsOneBoundedLineThatReadsBack)
{
    struct ReplyCase
    {
        const char* name;
        ControlReply reply;
        std::string expectedText; ///< as read back
    };
    // Each line break character becomes one space of its own, so "\n" gives one space and "\r\n"
    // gives two: "one\ntwo\r\nthree" reads back as "one two  three".
    const ReplyCase cases[] = {
        {"done", {ControlOutcome::done, "stopped ping"}, "stopped ping"},
        {"unknown", {ControlOutcome::unknown, "no program 'x'"}, "no program 'x'"},
        {"refused", {ControlOutcome::refused, "the host stops"}, "the host stops"},
        {"failed", {ControlOutcome::failed, "cannot launch"}, "cannot launch"},
        {"invalid", {ControlOutcome::invalid, "empty request"}, "empty request"},
        {"newlines become spaces", {ControlOutcome::failed, "one\ntwo\r\nthree"}, "one two  three"},
        {"an empty text", {ControlOutcome::done, ""}, ""},
    };
    for (const ReplyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string line = controlReplyLine(c.reply);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ('\n', line.back());
        // The one newline must be the last character. Another inside the text would end the reply
        // early for a client that reads up to the first newline.
        EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
        const auto back = parseControlReply(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(c.reply.outcome, back->outcome);
        EXPECT_EQ(c.expectedText, back->text);
    }
    // A text of 3 * 4096 = 12288 bytes is cut so that the whole line, with its outcome word and
    // its newline, takes exactly 4096. The newline must survive the cut, or the client could not
    // tell where the reply ends.
    const std::string huge = controlReplyLine({ControlOutcome::failed, std::string(3 * maxControlLine, 'y')});
    EXPECT_EQ(maxControlLine, huge.size());
    EXPECT_EQ('\n', huge.back());

    // A reply must start with one of the known outcome words in lower case, so "DONE x" is refused
    // like an empty line or another protocol's answer.
    for (const char* junk : {"", "ok fine", "DONE x", "HTTP/1.1 200 OK"})
        EXPECT_FALSE(parseControlReply(junk).has_value()) << junk;
}

TEST(ControlProtocol, TheHostAnswersWhateverBytesAPeerSent)
{
    std::vector<ControlRequest> handled;
    const ControlHandler handler = [&handled](const ControlRequest& request) {
        // Recorded before the throw below, so that the case whose handler throws still counts as
        // having reached it.
        handled.push_back(request);
        if (request.name == "throws")
            throw std::runtime_error("the supervisor broke");
        return ControlReply{ControlOutcome::done, "did " + request.name};
    };
    // timedOut tells apart two ways for bytes to stop without a newline. With false the peer ended
    // its half, and "stop ping" is taken as a whole line; with true the deadline passed, and "stop
    // pi" is refused, since the rest of the name may be missing.
    struct BytesCase
    {
        const char* name;
        std::string bytes;
        bool timedOut;
        std::string reply;
        bool reachesHandler;
    };
    // The case past the bound has exactly 4096 bytes and no newline: a request must take less than
    // the bound, so reaching it is already too much.
    const BytesCase cases[] = {
        {"a request line", "stop ping\n", false, "done did ping\n", true},
        {"what follows the line is not read", "stop ping\nstart pong\n", false, "done did ping\n", true},
        {"a peer that ends its half without a newline", "stop ping", false, "done did ping\n", true},
        {"nothing within the deadline", "", true, "invalid no request within 5 s\n", false},
        {"half a line within the deadline", "stop pi", true, "invalid no whole request line within 5 s\n", false},
        {"junk", "\x16\x03\x01 hello\n", false, "invalid a request is one line of text, without control characters\n",
         false},
        {"a line past the bound", std::string(maxControlLine, 'a'), false,
         "invalid a request takes less than 4096 bytes\n", false},
        {"the handler throws", "stop throws\n", false, "failed the supervisor broke\n", true},
    };
    for (const BytesCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        handled.clear();
        // Compared whole, newline included. An exception from the handler must come back as a
        // failed reply with its text and not leave answerControlBytes(), or this loop would end
        // there.
        EXPECT_EQ(c.reply, answerControlBytes(c.bytes, c.timedOut, handler));
        // Exactly one call where one is due: for "stop ping\nstart pong\n" a second entry would
        // show that the bytes after the first line were run as well.
        EXPECT_EQ(c.reachesHandler ? 1u : 0u, handled.size());
    }
}

} // namespace
} // namespace qrn
