// The JSON reader and writer: JSONTestSuite against Python's json module and
// the reader's own grammar, nil forms of the writer, nesting and size limits.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "parser.h"
#include "stdlib_strjson.h"
#include "test_stdlib_fixture.h"

namespace {

// Lower-case hex of each byte, high nibble first, as the s: forms spell it.
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// The forms of gen_json_vectors.py: s:<hex>, f:<bits>, b:1, null, [..], {k=v,..};
// "?" for what is no Json value.
std::string form(Value v) {
    // A Json value is a table whose slot 0 is its tag and slot 1 its argument, and a missing
    // argument reads as nil. Strings print their bytes in hex and floats the low 32 bits of the
    // word, so 1.0 is f:3f800000. Objects are lists of [key, value] tables and arrays are tables
    // of values. Tag 4 gives b:1 for any non-zero integer, and unknown tags or non-tables give ?.
    Block* t = valueTable(v);
    if (!t || tableSize(t) < 1) return "?";
    Value arg = tableSize(t) > 1 ? blockSlots(t)[1] : NIL;
    char bits[16];
    switch (valueToInt(blockSlots(t)[0])) {
    case 0: return "s:" + hexOf(bytesOf(arg));
    case 1: std::snprintf(bits, sizeof bits, "f:%08x", (uint32_t)arg); return bits;
    case 2: {
        std::string out;
        for (Value pair : listItems(arg)) {
            std::vector<Value> kv = tableItems(pair);
            out += (out.empty() ? "" : ",") + ("s:" + hexOf(bytesOf(kv.at(0)))) + "=" + form(kv.at(1));
        }
        return "{" + out + "}";
    }
    case 3: {
        std::string out;
        for (Value x : tableItems(arg)) out += (out.empty() ? "" : ",") + form(x);
        return "[" + out + "]";
    }
    case 4: return valueToInt(arg) ? "b:1" : "b:0";
    case 5: return "null";
    default: return "?";
    }
}

// Reads the whole file in binary, so CRs, BOMs and high bytes reach the reader unchanged. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files of the suite whose names start with the prefix; a failure when
// fewer than the suite's count are found.
std::vector<std::string> suiteFiles(const char* prefix, size_t count) {
    // The names are sorted so files run in the same order on every system. count is a floor: a
    // directory with more matching files still passes.
    std::vector<std::string> names;
    std::string dir = testData("JSONTestSuite/test_parsing");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.size() < count) ADD_FAILURE() << names.size() << " " << prefix << " files of " << count << " in " << dir;
    return names;
}

// The bytes of one suite file, looked up by name.
std::string suiteFile(const std::string& name) { return readFile(testData("JSONTestSuite/test_parsing/") + name); }

}  // namespace

// Every y_ file gives a value; those without surrogate escapes give the
// value Python reads.
TEST(Json, SuiteAcceptedFilesMatchPython) {
    NativeVm vm;
    // Each line of json_vectors.txt holds a file name, then the form Python's reading gives, split
    // at the first space.
    std::map<std::string, std::string> python;
    for (const std::string& line : testDataLines("json_vectors.txt")) {
        size_t space = line.find(' ');
        python[line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_GT(python.size(), 80u);
    // Files that are absent from the map, those with surrogate escapes, only need to give a
    // non-nil value.
    for (const std::string& name : suiteFiles("y_", 95)) {
        Value v = vm.call("strtojson", {vm.str(suiteFile(name))});
        EXPECT_NE(v, NIL) << name;
        auto it = python.find(name);
        if (it != python.end()) EXPECT_EQ(form(v), it->second) << name;
        // Drops this file's values so the stack does not grow across the suite.
        vm.reset();
    }
}

// The n_ files that the reader's grammar takes, with the value it reads and
// the rule that lets it through; every other n_ file gives nil.
TEST(Json, SuiteRejectedFilesGiveNilUnlessTheGrammarTakesThem) {
    // Each entry pairs the form read with the rule that lets the text through; the rule is printed
    // on failure. For example, -01 reads as -1 (bf800000), 0.3e stops at the bare e and keeps 0.3,
    // and text after the first value is ignored.
    const std::map<std::string, std::pair<std::string, const char*>> taken = {
        {"n_array_comma_after_close.json", {"[s:]", "text behind the value"}},
        {"n_array_extra_close.json", {"[s:78]", "text behind the value"}},
        {"n_array_invalid_utf8.json", {"[]", "high bytes are blanks"}},
        {"n_array_just_minus.json", {"[f:80000000]", "a lone minus is -0"}},
        {"n_multidigit_number_then_00.json", {"f:42f60000", "text behind the value"}},
        {"n_number_-01.json", {"[f:bf800000]", "leading zeros"}},
        {"n_number_0.3e+.json", {"[f:3e99999a]", "an exponent without digits"}},
        {"n_number_0.3e.json", {"[f:3e99999a]", "an exponent without digits"}},
        {"n_number_0_capital_E+.json", {"[f:00000000]", "an exponent without digits"}},
        {"n_number_0_capital_E.json", {"[f:00000000]", "an exponent without digits"}},
        {"n_number_0e+.json", {"[f:00000000]", "an exponent without digits"}},
        {"n_number_0e.json", {"[f:00000000]", "an exponent without digits"}},
        {"n_number_1.0e+.json", {"[f:3f800000]", "an exponent without digits"}},
        {"n_number_1.0e-.json", {"[f:3f800000]", "an exponent without digits"}},
        {"n_number_1.0e.json", {"[f:3f800000]", "an exponent without digits"}},
        {"n_number_U+FF11_fullwidth_digit_one.json", {"[]", "high bytes are blanks"}},
        {"n_number_invalid-utf-8-in-bigger-int.json", {"[f:42f60000]", "high bytes are blanks"}},
        {"n_number_invalid-utf-8-in-exponent.json", {"[f:41200000]", "high bytes are blanks"}},
        {"n_number_invalid-utf-8-in-int.json", {"[f:00000000]", "high bytes are blanks"}},
        {"n_number_neg_int_starting_with_zero.json", {"[f:c1400000]", "leading zeros"}},
        {"n_number_neg_real_without_int_part.json", {"[f:bdfbe76c]", "-.5 reads as -0.5"}},
        {"n_number_real_with_invalid_utf8_after_e.json", {"[f:3f800000]", "an exponent without digits"}},
        {"n_number_with_leading_zero.json", {"[f:41400000]", "leading zeros"}},
        {"n_object_emoji.json", {"{}", "high bytes are blanks"}},
        {"n_object_trailing_comment.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_object_trailing_comment_open.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_object_trailing_comment_slash_open.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_object_trailing_comment_slash_open_incomplete.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_object_with_trailing_garbage.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_string_accentuated_char_no_quotes.json", {"[]", "high bytes are blanks"}},
        {"n_string_escape_x.json", {"[s:783030]", "an unknown escape gives its byte"}},
        {"n_string_escaped_ctrl_char_tab.json", {"[s:09]", "an unknown escape gives its byte"}},
        {"n_string_escaped_emoji.json", {"[s:f09f8c80]", "an unknown escape gives its byte"}},
        {"n_string_incomplete_surrogate_escape_invalid.json", {"[s:eda080eda08078]", "surrogates per unit, unknown escape"}},
        {"n_string_invalid_backslash_esc.json", {"[s:61]", "an unknown escape gives its byte"}},
        {"n_string_invalid_utf8_after_escape.json", {"[s:e5]", "an unknown escape gives its byte"}},
        {"n_string_unescaped_newline.json", {"[s:6e65770a6c696e65]", "raw control bytes"}},
        {"n_string_unescaped_tab.json", {"[s:09]", "raw control bytes"}},
        {"n_string_unicode_CapitalU.json", {"s:5541363644", "an unknown escape gives its byte"}},
        {"n_string_with_trailing_garbage.json", {"s:", "text behind the value"}},
        {"n_structure_U+2060_word_joined.json", {"[]", "high bytes are blanks"}},
        {"n_structure_array_trailing_garbage.json", {"[f:3f800000]", "text behind the value"}},
        {"n_structure_array_with_extra_array_close.json", {"[f:3f800000]", "text behind the value"}},
        {"n_structure_close_unopened_array.json", {"f:3f800000", "text behind the value"}},
        {"n_structure_double_array.json", {"[]", "text behind the value"}},
        {"n_structure_incomplete_UTF8_BOM.json", {"{}", "high bytes are blanks"}},
        {"n_structure_number_with_trailing_garbage.json", {"f:40000000", "text behind the value"}},
        {"n_structure_object_followed_by_closing_object.json", {"{}", "text behind the value"}},
        {"n_structure_object_with_trailing_garbage.json", {"{s:61=b:1}", "text behind the value"}},
        {"n_structure_trailing_#.json", {"{s:61=s:62}", "text behind the value"}},
        {"n_structure_whitespace_U+2060_word_joiner.json", {"[]", "high bytes are blanks"}},
        {"n_structure_whitespace_formfeed.json", {"[]", "control bytes are blanks"}},
    };
    NativeVm vm;
    size_t seen = 0;
    // At least 188 n_ files must be found.
    for (const std::string& name : suiteFiles("n_", 188)) {
        Value v = vm.call("strtojson", {vm.str(suiteFile(name))});
        auto it = taken.find(name);
        if (it == taken.end()) {
            EXPECT_EQ(v, NIL) << name << " gives " << form(v);
        } else {
            // Counts the listed files that were found, for the check after the loop.
            seen++;
            EXPECT_EQ(form(v), it->second.first) << name << " (" << it->second.second << ")";
        }
        // Checks the heap after each file, since most of these parses fail partway.
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }
    // Every listed file must have turned up in the directory.
    EXPECT_EQ(seen, taken.size());
}

// The i_ files: out-of-range numbers become infinities or 0, surrogate escapes
// are encoded unit by unit, bad UTF-8 is copied; UTF-16 texts give nil.
TEST(Json, SuiteImplementationDefinedFiles) {
    const std::map<std::string, std::string> outcomes = {
        {"i_number_double_huge_neg_exp.json", "[f:00000000]"},
        {"i_number_huge_exp.json", "[f:7f800000]"},
        {"i_number_neg_int_huge_exp.json", "[f:ff800000]"},
        {"i_number_pos_double_huge_exp.json", "[f:7f800000]"},
        {"i_number_real_neg_overflow.json", "[f:ff800000]"},
        {"i_number_real_pos_overflow.json", "[f:7f800000]"},
        {"i_number_real_underflow.json", "[f:00000000]"},
        {"i_number_too_big_neg_int.json", "[f:efc6ea88]"},
        {"i_number_too_big_pos_int.json", "[f:60ad78ec]"},
        {"i_number_very_big_negative_int.json", "[f:ff800000]"},
        {"i_object_key_lone_2nd_surrogate.json", "{s:edbeaa=f:00000000}"},
        {"i_string_1st_surrogate_but_2nd_missing.json", "[s:edab9a]"},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", "[s:eda288e188b4]"},
        {"i_string_UTF-16LE_with_BOM.json", "nil"},
        {"i_string_UTF-8_invalid_sequence.json", "[s:e697a5d188fa]"},
        {"i_string_UTF8_surrogate_U+D800.json", "[s:eda080]"},
        {"i_string_incomplete_surrogate_and_escape_valid.json", "[s:eda0800a]"},
        {"i_string_incomplete_surrogate_pair.json", "[s:edb49e61]"},
        {"i_string_incomplete_surrogates_escape_valid.json", "[s:eda080eda0800a]"},
        {"i_string_invalid_lonely_surrogate.json", "[s:eda080]"},
        {"i_string_invalid_surrogate.json", "[s:eda080616263]"},
        {"i_string_invalid_utf-8.json", "[s:ff]"},
        {"i_string_inverted_surrogates_U+1D11E.json", "[s:edb49eeda0b4]"},
        {"i_string_iso_latin_1.json", "[s:e9]"},
        {"i_string_lone_second_surrogate.json", "[s:edbeaa]"},
        {"i_string_lone_utf8_continuation_byte.json", "[s:81]"},
        {"i_string_not_in_unicode_range.json", "[s:f4bfbfbf]"},
        {"i_string_overlong_sequence_2_bytes.json", "[s:c0af]"},
        {"i_string_overlong_sequence_6_bytes.json", "[s:fc83bfbfbfbf]"},
        {"i_string_overlong_sequence_6_bytes_null.json", "[s:fc8080808080]"},
        {"i_string_truncated-utf-8.json", "[s:e0ff]"},
        {"i_string_utf16BE_no_BOM.json", "nil"},
        {"i_string_utf16LE_no_BOM.json", "nil"},
        {"i_structure_500_nested_arrays.json", std::string(500, '[') + std::string(500, ']')},
        {"i_structure_UTF-8_BOM_empty_object.json", "{}"},
    };
    NativeVm vm;
    std::vector<std::string> names = suiteFiles("i_", 35);
    // The map must list exactly as many outcomes as there are i_ files.
    EXPECT_EQ(names.size(), outcomes.size());
    for (const std::string& name : names) {
        Value v = vm.call("strtojson", {vm.str(suiteFile(name))});
        auto it = outcomes.find(name);
        // A file with no stated outcome fails instead of passing silently.
        if (it == outcomes.end()) ADD_FAILURE() << "no outcome stated for " << name;
        else EXPECT_EQ(v == NIL ? "nil" : form(v), it->second) << name;
        vm.reset();
    }
}

namespace {

// One text for the reader and the form it must give.
struct TextCase {
    const char* text;
    const char* value;   // form(), or "nil"
};

// Reads the text and gives its form, or "nil" when the reader refuses it.
std::string readForm(NativeVm& vm, const std::string& text) {
    Value v = vm.call("strtojson", {vm.str(text)});
    return v == NIL ? "nil" : form(v);
}

}  // namespace

// The reader's grammar at its edges: blanks, what ends a value, escapes.
TEST(Json, ReaderEdges) {
    // Worked values: "1 2" keeps its first value, "7." reads as 7 and a lone "-" as -0. 16777217
    // rounds to the even float 16777216 (4b800000), and 0.1 reads as 3dcccccc, the float word with
    // bit 0 clear. Duplicate keys stay, in order. The unknown escape \q gives its byte, q (71).
    const std::vector<TextCase> cases = {
        {"", "nil"},
        {" \t\r\n", "nil"},
        {"[1, 2", "nil"},
        {"[1,]", "nil"},
        {"[,1]", "nil"},
        {"{\"a\" 1}", "nil"},
        {"{\"a\":1,}", "nil"},
        {"{a:1}", "nil"},
        {"{ }", "{}"},
        {"[ ]", "[]"},
        {"1 2", "f:3f800000"},
        {"trueX", "b:1"},
        {"nul", "nil"},
        {"\xef\xbb\xbf[true]", "[b:1]"},
        {"-", "f:80000000"},
        {"7.", "f:40e00000"},
        {"\"\\u00e9\\u20ac\\u0000\"", "s:c3a9e282ac00"},
        {"\"\\ud83d\\ude00\"", "s:eda0bdedb880"},
        {"\"\\u12\"", "nil"},
        {"\"abc", "nil"},
        {"\"abc\\", "nil"},
        {"\"\\/\\\"\\\\\\b\\f\\n\\r\\t\\q\"", "s:2f225c080c0a0d0971"},
        {"{\"a\":1,\"a\":2}", "{s:61=f:3f800000,s:61=f:40000000}"},
        {"[1e39,-1e39,1e-50,0.1,16777217,3.4028235e38]", "[f:7f800000,f:ff800000,f:00000000,f:3dcccccc,f:4b800000,f:7f7ffffe]"},
        {"[123456789012345678901234567890,1.000000059604644775390625,0.00000000000000000000000000001]",
         "[f:6fc77488,f:3f800000,f:0f4ad2f8]"},
    };
    NativeVm vm;
    // Each text runs on a clean stack after the previous reset.
    for (const TextCase& c : cases) {
        EXPECT_EQ(readForm(vm, c.text), c.value) << c.text;
        vm.reset();
    }
}

// Numbers read as zlk_atofExt reads them, whichever path the reader takes.
TEST(Json, NumbersAsTheLexerReadsThem) {
    NativeVm vm;
    std::mt19937 rng(7);
    const char* pieces[] = {"0", "1", "9", "5", "00", "12345678", "999999999999999999999", "."};
    // 3000 random numbers built from a sign, digit runs, an optional fraction and an optional
    // exponent up to 59. Each is read by zlk_atofExt and, inside an array, by the reader, and the
    // two float words must match.
    for (int i = 0; i < 3000; i++) {
        std::string text = rng() % 2 ? "-" : "";
        int parts = 1 + (int)(rng() % 4);
        for (int k = 0; k < parts; k++) text += pieces[rng() % 7];
        if (rng() % 2) {
            text += ".";
            for (int k = (int)(rng() % 3); k >= 0; k--) text += pieces[rng() % 7];
        }
        if (rng() % 2) text += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "") + std::to_string(rng() % 60);
        const char* end = nullptr;
        float f = zlk_atofExt(text.c_str(), &end);
        Value v = vm.call("strtojson", {vm.str("[" + text + "]")});
        // Slot 1 of the array value is the table of its items, and each item's slot 1 is its float
        // word.
        std::vector<Value> items = tableItems(tableItems(v).at(1));
        ASSERT_EQ(items.size(), 1u) << text;
        // The words are compared as 32-bit patterns, so -0 and 0 count as different.
        EXPECT_EQ((uint32_t)tableItems(items[0]).at(1), (uint32_t)valueFromFloat(f)) << text;
        vm.reset();
    }
}

namespace {

// A Json value made by hand: a two-slot table holding the tag and the argument.
Value cons(NativeVm& vm, int n, Value arg) { return vm.tuple({vm.num(n), arg}); }

}  // namespace

// The compact writer and its forms for nil and for values out of its type.
TEST(Json, WriterForms) {
    NativeVm vm;
    // Writes the value with jsontostr and shows a nil result as "nil".
    auto write = [&](Value v) {
        Value r = vm.call("jsontostr", {v});
        return r == NIL ? std::string("nil") : bytesOf(r);
    };
    // A null is a table that holds only the tag 5.
    Value nullv = vm.tuple({vm.num(5)});
    EXPECT_EQ(write(cons(vm, 2, vm.list({vm.tuple({vm.str("k"), nullv})}))), "{\"k\":null}");
    // A string whose argument is nil writes as "(nil)".
    EXPECT_EQ(write(cons(vm, 0, NIL)), "\"(nil)\"");
    EXPECT_EQ(write(cons(vm, 4, vm.num(-1))), "true");
    EXPECT_EQ(write(cons(vm, 4, NIL)), "false");
    EXPECT_EQ(write(cons(vm, 1, valueFromFloat(0.5f))), "0.5");
    // Floats get six significant digits, so 1234567 writes as 1.23457e+06. Infinities write as the
    // out-of-range literal 1e999, and NaN writes as null.
    EXPECT_EQ(write(cons(vm, 1, valueFromFloat(1234567.0f))), "1.23457e+06");
    EXPECT_EQ(write(cons(vm, 1, valueFromFloat(INFINITY))), "1e999");
    EXPECT_EQ(write(cons(vm, 1, valueFromFloat(-INFINITY))), "-1e999");
    EXPECT_EQ(write(cons(vm, 1, valueFromFloat(NAN))), "null");
    EXPECT_EQ(write(cons(vm, 3, NIL)), "[]");
    EXPECT_EQ(write(cons(vm, 3, vm.tuple({NIL, cons(vm, 9, NIL), nullv}))), "[??,??,null]");
    // A nil pair writes nothing, the commas stay; a nil key writes "(nil)".
    Value pairs = vm.list({vm.tuple({vm.str("a"), nullv}), NIL, vm.tuple({NIL, cons(vm, 4, vm.num(0))}), NIL});
    EXPECT_EQ(write(cons(vm, 2, pairs)), "{\"a\":null,,\"(nil)\":false,}");
    EXPECT_EQ(write(cons(vm, 2, NIL)), "{}");
    // Only the quote, the backslash and bytes below 0x20 are escaped. Slash, 0x7F and UTF-8 bytes
    // pass through as they are.
    EXPECT_EQ(write(cons(vm, 0, vm.str(std::string("\"\\/\x01\x08\t\n\x0c\r\x1f\x7f\xc3\xa9", 13)))),
              "\"\\\"\\\\/\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\xc3\xa9\"");
    // jsonstring quotes and escapes a plain binary the same way the writer escapes a string value.
    EXPECT_EQ(bytesOf(vm.call("jsonstring", {vm.str(std::string("a\tb\"\x01", 5))})), "\"a\\tb\\\"\\u0001\"");
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}

namespace {

// count nested arrays around 0.
std::string nestedText(int count) { return std::string(count, '[') + "0" + std::string(count, ']'); }

}  // namespace

// Nesting: 1,000 levels read and write, one more gives nil, on the C stack
// of no depth; a table that holds its own array stops at the limit too.
TEST(Json, NestingLimits) {
    NativeVm vm;
    // JSON_MAX_DEPTH levels read and then write back to the same text.
    Value deep = vm.call("strtojson", {vm.str(nestedText(JSON_MAX_DEPTH))});
    ASSERT_NE(deep, NIL);
    EXPECT_EQ(bytesOf(vm.call("jsontostr", {deep})), nestedText(JSON_MAX_DEPTH));
    EXPECT_EQ(vm.call("strtojson", {vm.str(nestedText(JSON_MAX_DEPTH + 1))}), NIL);
    // 200,000 openers with no closers give nil for arrays and for objects alike, with no overflow
    // of the C stack.
    EXPECT_EQ(vm.call("strtojson", {vm.str(std::string(200000, '['))}), NIL);
    EXPECT_EQ(vm.call("strtojson", {vm.str(std::string(200000, '{'))}), NIL);
    // Wrapping deep in one more array passes the writer's depth limit.
    Value deeper = cons(vm, 3, vm.tuple({deep}));
    EXPECT_EQ(vm.call("jsontostr", {deeper}), NIL);
    Value table = vm.tuple({NIL});
    Value cyclic = cons(vm, 3, table);
    // Slot 0 of the table becomes the array value that holds the table itself, so without its
    // depth limit the writer would never finish.
    memorySet(vm.m, valueToBlock(table), 0, cyclic);
    EXPECT_EQ(vm.call("jsontostr", {cyclic}), NIL);
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}

// A flat array longer than the VM stack holds slots parses; a failed parse
// leaves the stack as it was.
TEST(Json, LongArraysAndObjects) {
    NativeVm vm;
    // The full size runs only in the optimised 64-bit build. Stress mode takes 3000 items and the
    // other builds 300,000.
    const int count = heavyRuns() ? 5000000 : envSwitch("ZLK_GCSTRESS") ? 3000 : 300000;
    std::string text = "[";
    for (int i = 0; i < count; i++) text += (i ? "," : "") + std::to_string(i % 1000);
    Value v = vm.call("strtojson", {vm.str(text + "]")});
    std::vector<Value> items = tableItems(tableItems(v).at(1));
    ASSERT_EQ(items.size(), (size_t)count);
    for (int i : {0, 1, 999, 1000, count / 2, count - 1})
        EXPECT_EQ(valueToFloat(tableItems(items[i]).at(1)), (float)(i % 1000)) << i;
    // Replacing the closing ] with x makes the whole parse fail after every item has been read.
    text.back() = 'x';
    EXPECT_EQ(vm.call("strtojson", {vm.str(text)}), NIL);
    // Drops the big array and the failed parse's input before the object is built.
    vm.reset();
    std::string object = "{";
    // Each key is the text of its index and maps to a one-item array.
    int keys = count / 10;
    for (int i = 0; i < keys; i++) object += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    v = vm.call("strtojson", {vm.str(object + "}")});
    std::vector<Value> pairs = listItems(tableItems(v).at(1));
    ASSERT_EQ(pairs.size(), (size_t)keys);
    // The last pair holds the last key written, so the pairs keep the text's order.
    EXPECT_EQ(bytesOf(tableItems(pairs.back()).at(0)), std::to_string(keys - 1));
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
