// The words env -S makes of the string on a "#!" line: what the stale-copy
// scan compares with a process's arguments, so a word split differently
// from env makes it miss a copy or take a stranger for one.
#include "base/EnvScript.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::optional<std::vector<std::string>>;

// Stands for a malformed string, as opposed to words({}), an accepted string that yields no words:
// "a $" is refused, while "# all of it" gives an empty list.
const Words refused = std::nullopt;

// Makes words({}) an optional that holds an empty vector; a bare {} in a row would be an empty
// optional, the same as refused.
Words words(std::vector<std::string> list)
{
    return list;
}

// Takes the place of the real environment, so the results do not depend on the machine. An unset
// name and an empty value both come back as an empty string, so the rows expect the same of UNSET
// and EMPTY.
std::string lookup(const std::string& name)
{
    static const std::map<std::string, std::string> environment = {{"NAME", "val"},
                                                                   {"EMPTY", ""},
                                                                   {"SPACED", "a b"},
                                                                   {"_x1", "under"}};
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

// Much turns on whether a word has begun. Quotes begin one even when empty, so "${UNSET}" in
// double quotes gives one empty word and without quotes gives none. A hash starts a comment only
// where no word has begun: ''#b gives the word #b, but ${EMPTY}#b gives nothing, as the empty
// value began no word.
TEST(SplitEnvString, SplitsAsEnvDoes)
{
    struct Row
    {
        const char* what;
        std::string text;
        Words expected;
    };
    // The literals carry C++ escaping on top of the splitter's own: "'a\\\\b'" reaches it as
    // 'a\\b' and comes out as a\b. The same escape differs by context: \_ separates words outside
    // quotes, is a space in double quotes and stays as written in single quotes. After \c outside
    // quotes nothing more is read, so the unclosed quote in "a \\c 'b" is not refused.
    const Row rows[] = {
        // Plain words and blanks.
        {"plain words", "a b  c", words({"a", "b", "c"})},
        {"every blank separates", "a\tb\nc\vd\fe\rf", words({"a", "b", "c", "d", "e", "f"})},
        {"only blanks", "  \t ", words({})},
        {"nothing", "", words({})},
        // Quotes.
        {"single quotes keep blanks", "'a b' c", words({"a b", "c"})},
        {"double quotes keep blanks", "\"a\tb\" c", words({"a\tb", "c"})},
        {"empty quotes are a word", "'' \"\"", words({"", ""})},
        {"quoted parts join a word", "a'b'\"c\"d", words({"abcd"})},
        {"a double quote in single quotes", "'\"'", words({"\""})},
        {"a single quote in double quotes", "\"'\"", words({"'"})},
        {"escaped quote in single quotes", "'it\\'s'", words({"it's"})},
        {"escaped backslash in single quotes", "'a\\\\b'", words({"a\\b"})},
        {"other escapes stay in single quotes", "'a\\nb\\_\\c\\x'", words({"a\\nb\\_\\c\\x"})},
        {"a backslash ending single quotes", "'a\\'", refused},
        {"unterminated single quote", "'a b", refused},
        {"unterminated double quote", "a \"b", refused},
        // Escapes outside single quotes.
        {"escaped specials", "\\\"\\#\\$\\'\\\\", words({"\"#$'\\"})},
        {"control escapes", "\\f\\n\\r\\t\\v", words({"\f\n\r\t\v"})},
        {"control escapes in double quotes", "\"\\n\\t\"", words({"\n\t"})},
        {"an escape alone makes a word", "a \\\\ b", words({"a", "\\", "b"})},
        {"\\_ outside quotes separates", "a\\_b", words({"a", "b"})},
        {"\\_ alone makes no word", "\\_ a \\_", words({"a"})},
        {"\\_ in double quotes is a space", "\"a\\_b\"", words({"a b"})},
        {"\\c ends the string", "a\\cb c", words({"a"})},
        {"\\c after a blank", "a \\c 'b", words({"a"})},
        {"\\c in double quotes", "\"a\\c\"", refused},
        {"unknown escape", "a\\xb", refused},
        {"unknown escape in double quotes", "\"\\a\"", refused},
        {"backslash at the end", "a\\", refused},
        // ${NAME}.
        {"a set variable", "${NAME}", words({"val"})},
        {"a variable inside a word", "x${NAME}y", words({"xvaly"})},
        {"a value is not split again", "${SPACED}", words({"a b"})},
        {"underscores and digits in a name", "${_x1}", words({"under"})},
        {"unset outside quotes makes no word", "${UNSET} a", words({"a"})},
        {"empty outside quotes makes no word", "a ${EMPTY}", words({"a"})},
        {"unset in double quotes is an empty word", "\"${UNSET}\"", words({""})},
        {"set in double quotes", "\"<${NAME}>\"", words({"<val>"})},
        {"not expanded in single quotes", "'${NAME}'", words({"${NAME}"})},
        {"an escaped dollar", "\\${NAME}", words({"${NAME}"})},
        {"no braces", "$NAME", refused},
        {"a dollar at the end", "a $", refused},
        {"unclosed brace", "${NAME", refused},
        {"empty name", "${}", refused},
        {"name starting with a digit", "${1A}", refused},
        {"name with another character", "${A-B}", refused},
        // Comments.
        {"a comment only", "# all of it", words({})},
        {"a comment after a word", "a # b 'c", words({"a"})},
        {"a hash inside a word", "a#b", words({"a#b"})},
        {"a hash after empty quotes", "''#b", words({"#b"})},
        {"a hash after a value", "${NAME}#b", words({"val#b"})},
        {"a hash after an empty value", "${EMPTY}#b", words({})},
        {"a hash after \\_", "a\\_#b", words({"a"})},
        {"a hash in double quotes", "\"#\" a", words({"#", "a"})},
        {"an escaped hash", "\\#a", words({"#a"})},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and as they share one test, the
    // message names the row that failed.
    for (const auto& row : rows)
        EXPECT_EQ(qrn::procscan::splitEnvString(row.text, lookup), row.expected) << row.what << ": " << row.text;
}

} // namespace
