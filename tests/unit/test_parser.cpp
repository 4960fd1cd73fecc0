// The lexer (tokens, comments, strings, escapes, positions) and the number
// readers, the latter against vectors computed by Python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_data.h"
#include "buffer.h"
#include "parser.h"
#include "vm_fixture.h"

namespace {


// Every token of text, separated by " ~ ".
std::string lexAll(TermChannel* term, const std::string& text) {
    ParserState* p = parserFromData(term, text.c_str());
    std::string out;
    int guard = 0;
    while (const char* t = parserNext(p)) {
        if (!out.empty()) out += " ~ ";
        out += t;
        // The guard ends the loop after 1001 tokens, so a lexer that keeps returning tokens fails
        // the test instead of hanging it; no case here comes near that count.
        if (++guard > 1000) break;
    }
    parserDelete(p);
    return out;
}

struct TokenCase {
    const char* text;
    const char* tokens;
};

TEST(ParserTokens, Table) {
    // Each expected string joins tokens with " ~ ", so a case pins both the split and the token
    // text. For example, "x=.5" keeps "=." as one token, while "x = .5" splits "=" from "."
    // because of the space. Nested block comments must balance, and the bytes \xE9 and \x01
    // separate tokens and are dropped, while \x7f is kept.
    const TokenCase cases[] = {
        {"a // note\nc", "a ~ c"},
        {"a /* x /* y */ z */ b", "a ~ b"},
        {"x=.5", "x ~ =. ~ 5"},
        {"x = .5", "x ~ = ~ . ~ 5"},
        {"<<=", "<< ~ ="},
        {"<=.", "<=."},
        {"==.", "== ~ ."},
        {">=. !=. != >= <= ! =", ">=. ~ !=. ~ != ~ >= ~ <= ~ ! ~ ="},
        {"+. -. *. /. <. >. =.", "+. ~ -. ~ *. ~ /. ~ <. ~ >. ~ =."},
        {"&& || :: ^^ ;; -> </ << >> == */ />", "&& ~ || ~ :: ~ ^^ ~ ;; ~ -> ~ </ ~ << ~ >> ~ == ~ */ ~ />"},
        {"a&&b|c", "a ~ && ~ b ~ | ~ c"},
        {"<> -- ''", "< ~ > ~ - ~ - ~ ' ~ '"},
        {"-.5", "-. ~ 5"},
        {"12. 12.50 1.5e3 0x1F 2d 1.2.3", "12. ~ 12.50 ~ 1.5 ~ e3 ~ 0x1F ~ 2d ~ 1.2 ~ . ~ 3"},
        {"12.a 3e.5", "12. ~ a ~ 3e ~ . ~ 5"},
        {"abc_12 _x A9", "abc_12 ~ _x ~ A9"},
        {"f(x,y);;", "f ~ ( ~ x ~ , ~ y ~ ) ~ ;;"},
        {"a\xE9" "b\x01\x7f", "a ~ b ~ \x7f"},
        {"\"a\\\"b\" c", "\"a\\\"b\" ~ c"},
        {"a\"b c\"d", "a ~ \"b c\" ~ d"},
        {"\"\\\\\"x", "\"\\\\\" ~ x"},
        {"/* \" */ \" */ x", "x"},
        {"/* // */\n */ y", "y"},
        {"*/ z", "*/ ~ z"},
        {"a//c", "a"},
        {"", ""},
        {" \n\t ", ""},
    };
    TestVm vm;
    for (const TokenCase& c : cases) EXPECT_EQ(lexAll(vm.term, c.text), c.tokens) << "text: " << c.text;
    // A single VM serves every case, so an empty log means that no input in the table wrote a
    // parser message.
    EXPECT_EQ(vm.logText(), "");
}

TEST(ParserTokens, LexicalErrors) {
    // The log field is the whole expected log text with its line feeds. A string opened inside an
    // unclosed comment reports the string first and then the comment.
    struct {
        const char* text;
        const char* tokens;
        const char* log;
    } cases[] = {
        {"a \"abc", "a", "uncomplete string reaches EOF\n"},
        {"a /* b /* c */", "a", "unbalanced comment reaches EOF\n"},
        {"a /* \"b", "a", "uncomplete string reaches EOF\nunbalanced comment reaches EOF\n"},
        {"\"a\\\"", "", "uncomplete string reaches EOF\n"},
    };
    for (auto& c : cases) {
        // A fresh VM for each case keeps one case's messages out of the next case's log.
        TestVm vm;
        EXPECT_EQ(lexAll(vm.term, c.text), c.tokens) << c.text;
        EXPECT_EQ(vm.logText(), c.log) << c.text;
    }
}

TEST(ParserTokens, GivebackAndKeywords) {
    TestVm vm;
    ParserState* p = parserFromData(vm.term, "( x ) y");
    EXPECT_STREQ(parserNext(p), "(");
    // parserGiveback makes the next parserNext return the same token again.
    parserGiveback(p);
    EXPECT_STREQ(parserNext(p), "(");
    EXPECT_STREQ(parserNext(p), "x");
    // parserParsekeyword returns 0 when the next token matches. Otherwise it returns -5 and logs
    // what it found.
    EXPECT_EQ(parserParsekeyword(p, ")"), 0);
    EXPECT_EQ(parserParsekeyword(p, ")"), -5);
    // The failed match on 'y' consumed it, so this call finds EOF, and so does parserNext below.
    // At the end, p->token is null as well.
    EXPECT_EQ(parserParsekeyword(p, ";;"), -5);
    EXPECT_EQ(parserNext(p), nullptr);
    EXPECT_EQ(p->token, nullptr);
    parserDelete(p);
    EXPECT_EQ(vm.logText(), "Parser : ')' expected (found 'y')\nParser : ';;' expected (found EOF)\n");
}

TEST(ParserTokens, LinesAndEcho) {
    TestVm vm;
    // A line feed inside a string and one after a token are each counted once.
    ParserState* p = parserFromData(vm.term, "let\n\"s\ns\"\n\tx = 1 +\n\t  bad // c\nend");
    std::vector<int> lines;
    while (const char* t = parserNext(p)) {
        lines.push_back(p->tokenLine);
        if (std::strcmp(t, "bad") == 0) break;
    }
    EXPECT_EQ(lines, (std::vector<int>{0, 1, 3, 3, 3, 3, 4}));
    parserEchoposition(p);
    // The echo numbers lines from 1 and prints the whole source line. It puts the caret under the
    // token start, copying the leading tab so that the columns line up.
    EXPECT_EQ(vm.logText(), ">line 5 :\n>\t  bad // c\n>\t  ^\n");
    EXPECT_STREQ(parserNext(p), "end");
    EXPECT_EQ(p->tokenLine, 5);
    parserDelete(p);

    // With a file name; the token at the start of a line.
    char name[] = "/tmp/zlk-parse-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const char text[] = "a\nb c";
    // The trailing NUL of the array is not written, hence sizeof - 1.
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);
    vm.clearLog();
    p = parserFromFile(vm.term, vm.paths, name);
    ASSERT_NE(p, nullptr);
    parserNext(p);
    parserNext(p);
    parserEchoposition(p);
    EXPECT_EQ(vm.logText(), ">line 2 in '" + std::string(name) + "' :\n>b c\n>^\n");
    parserDelete(p);
    std::remove(name);

    vm.clearLog();
    // A file that cannot be opened gives nullptr and one log line naming the path.
    EXPECT_EQ(parserFromFile(vm.term, vm.paths, "/nonexistent/zlk/file.zlk"), nullptr);
    EXPECT_EQ(vm.logText(), "Parser : cannot open file /nonexistent/zlk/file.zlk\n");
}

struct StringCase {
    const char* token;   // with its quotes
    std::string bytes;
};

// The cases show the escapes. A decimal escape takes at most three digits and wraps: \300 gives
// 300 - 256 = 44 = 0x2c, and \1234 gives '{' then '4'. A \$ escape takes at most two hex digits in
// either case, and with no digits it gives 0. \t gives 't', \n gives a line feed and \z gives 0.
// Backslash plus line feed skips the tabs that follow but keeps spaces.
TEST(ParserStrings, Escapes) {
    const StringCase cases[] = {
        {"\"a\\\"b\"", "a\"b"},
        {"\"\\65\\066\\$41\\$4\"", std::string("ABA\x04", 4)},
        {"\"\\$g\"", std::string("\0g", 2)},
        {"\"\\$414\"", "A4"},
        {"\"\\$fF\"", "\xff"},
        {"\"\\t\\n\\z\\\\\"", std::string("t\n\0\\", 4)},
        {"\"\\300\\1234\"", std::string("\x2c" "{4")},
        {"\"ab\\\n\t\tcd\"", "abcd"},
        {"\"ab\\\n  cd\"", "ab  cd"},
        {"\"a\nb\tc\"", "a\nb\tc"},
        {"\"\\\xe9\xe9\"", "\xe9\xe9"},
        {"\"\"", ""},
    };
    TestVm vm;
    ByteBuffer* b = bufferCreate();
    for (const StringCase& c : cases) {
        ParserState* p = parserFromData(vm.term, (std::string(c.token) + " next").c_str());
        ASSERT_STREQ(parserNext(p), c.token);
        // "junk" is added before each call and is absent from the expected bytes, so
        // parserGetstring starts the buffer over.
        bufferAddstr(b, "junk", 4);
        EXPECT_EQ(parserGetstring(p, b, '"'), 0);
        EXPECT_EQ(std::string(bufferGetstart(b), bufferGetsize(b)), c.bytes) << c.token;
        // Decoding the string does not disturb the token stream.
        EXPECT_STREQ(parserNext(p), "next");
        parserDelete(p);
    }
    bufferDelete(b);
}

// ---------------------------------------------------------------- character classes and numbers

TEST(ParserNumbers, CharacterClasses) {
    // The empty string counts as decimal and as hexadecimal, but not as a label or a float.
    EXPECT_EQ(isdecimal(""), 1);
    EXPECT_EQ(ishexadecimal(""), 1);
    EXPECT_EQ(islabel(""), 0);
    EXPECT_EQ(isfloat(""), 0);
    const struct {
        const char* s;
        int label, decimal, hexadecimal, isFloat;
    } cases[] = {
        {"abc_1", 1, 0, 0, 0}, {"_", 1, 0, 0, 0},     {"1a", 0, 0, 1, 0},   {"0123", 0, 1, 1, 0},
        {"5.", 0, 0, 0, 1},    {"5.25", 0, 0, 0, 1},  {".5", 0, 0, 0, 0},   {"1.2.3", 0, 0, 0, 0},
        {"DeadBeef", 1, 0, 1, 0}, {"a-b", 0, 0, 0, 0}, {"\xe9", 0, 0, 0, 0}, {"15", 0, 1, 1, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(islabel(c.s), c.label) << c.s;
        EXPECT_EQ(isdecimal(c.s), c.decimal) << c.s;
        EXPECT_EQ(ishexadecimal(c.s), c.hexadecimal) << c.s;
        EXPECT_EQ(isfloat(c.s), c.isFloat) << c.s;
    }
    // Values below 0 and above 255 are checked too, and they must give 0.
    for (int c = -300; c < 300; c++) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        bool letnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        EXPECT_EQ(ishex(c), hex ? 1 : 0) << c;
        EXPECT_EQ(isletnum(c), letnum ? 1 : 0) << c;
        // htoc gives 0 for a non-hex value. For a hex digit, converting back through ctoh must
        // keep its value.
        EXPECT_EQ(htoc(c), hex ? htoc(ctoh(htoc(c))) : 0) << c;
    }
    EXPECT_EQ(ctoh(10), 'a');
    EXPECT_EQ(ctoh(0x1F), 'f');
    // Both 0x1F and -1 map to lower-case 'f'.
    EXPECT_EQ(ctoh(-1), 'f');
    EXPECT_EQ(htoc('F'), 15);
}

TEST(ParserNumbers, Edges) {
    // With the second argument at 1, a leading 0 means octal: "010" is 8, and "09" stops at the 9
    // and gives 0. A sign '+' or a leading space gives 0.
    EXPECT_EQ(zlk_atoi("010", 1), 8);
    EXPECT_EQ(zlk_atoi("09", 1), 0);
    EXPECT_EQ(zlk_atoi("09", 0), 9);
    EXPECT_EQ(zlk_atoi("+5", 0), 0);
    EXPECT_EQ(zlk_atoi(" 5", 0), 0);
    EXPECT_EQ(zlk_atoi("-2147483648", 0), INT32_MIN);
    // 4294967297 is 2^32 + 1 and gives 1, so the value wraps modulo 2^32.
    EXPECT_EQ(zlk_atoi("4294967297", 0), 1);
    // zlk_htoi stops at the first non-hex byte, so "0x10" gives 0. Nine digits keep only the low
    // 32 bits.
    EXPECT_EQ(zlk_htoi("fFx"), 255u);
    EXPECT_EQ(zlk_htoi("0x10"), 0u);
    EXPECT_EQ(zlk_htoi("123456789"), 0x23456789u);

    const char* end = nullptr;
    const char* s = "1e";
    // An 'e' with no digits is consumed, since end is past it.
    EXPECT_EQ(zlk_atofExt(s, &end), 1.0f);
    EXPECT_EQ(end, s + 2);
    s = "7.e5";
    EXPECT_EQ(zlk_atofExt(s, &end), 7.0f);
    // "7." followed by 'e' stops before the dot, so end is s + 1.
    EXPECT_EQ(end, s + 1);
    s = "-";
    float z = zlk_atofExt(s, &end);
    EXPECT_EQ(z, 0.0f);
    // A lone "-" gives negative zero and consumes the sign.
    EXPECT_TRUE(std::signbit(z));
    EXPECT_EQ(end, s + 1);
    s = "";
    EXPECT_EQ(zlk_atofExt(s, &end), 0.0f);
    EXPECT_EQ(end, s);
    EXPECT_EQ(zlk_atof("-.5"), -0.5f);
    // Overflow gives an infinity of the right sign, and underflow gives 0. A zero mantissa stays 0
    // under a huge exponent.
    EXPECT_EQ(zlk_atof("1e99999999999999999999999"), HUGE_VALF);
    EXPECT_EQ(zlk_atof("-1e99999999999999999999999"), -HUGE_VALF);
    EXPECT_EQ(zlk_atof("1e-99999999999999999999999"), 0.0f);
    EXPECT_EQ(zlk_atof("0e99999"), 0.0f);
    // A long digit string whose value needs every digit.
    std::string longOne = "1." + std::string(3000, '0') + "1e0";
    EXPECT_EQ(zlk_atof(longOne.c_str()), 1.0f);
    std::string big = std::string(5000, '9') + "e-4999";
    // 5000 nines times 10^-4999 is 10 - 10^-4999, which rounds to 10.0f.
    EXPECT_EQ(zlk_atof(big.c_str()), 10.0f);
}

TEST(ParserNumbers, MatchPython) {
    std::ifstream file(testData("number_vectors.txt"));
    ASSERT_TRUE(file) << "missing " << testData("number_vectors.txt");
    std::string line;
    int checked = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind, input;
        in >> kind >> input;
        if (kind == "atof") {
            std::string bitsText;
            long endExpected = 0;
            in >> bitsText >> endExpected;
            uint32_t expected = uint32_t(std::strtoul(bitsText.c_str(), nullptr, 16));
            const char* end = nullptr;
            float f = zlk_atofExt(input.c_str(), &end);
            uint32_t bits;
            // Comparing bit patterns tells -0 from 0, which == would not.
            std::memcpy(&bits, &f, 4);
            EXPECT_EQ(bits, expected) << input;
            EXPECT_EQ(end - input.c_str(), endExpected) << input;
            // zlk_atof must agree with zlk_atofExt on every vector.
            EXPECT_EQ(zlk_atof(input.c_str()), f);
        } else if (kind == "atoi") {
            int octal = 0;
            long long expected = 0;
            in >> octal >> expected;
            // The expected value may lie outside int32, so it is narrowed to 32 bits before
            // comparing.
            EXPECT_EQ(zlk_atoi(input.c_str(), octal), int32_t(expected)) << input << " octal " << octal;
        } else if (kind == "htoi") {
            unsigned long long expected = 0;
            in >> expected;
            EXPECT_EQ(zlk_htoi(input.c_str()), uint32_t(expected)) << input;
        } else {
            ADD_FAILURE() << "bad line " << line;
        }
        checked++;
    }
    // The count catches a missing or truncated vectors file passing silently.
    EXPECT_GT(checked, 3000);
}

}  // namespace
