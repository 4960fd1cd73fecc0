/*
 * Tests the core natives of the VM's standard library through the NativeVm fixture: integers and
 * identity, lists, tables, echo output, time conversion, log mask and exit state, memory
 * statistics, closure tuples, the detached opener, and long inputs under a collector that runs at
 * every allocation. Most cases go through runCases, which builds a case's arguments on the VM,
 * calls the native, compares show() of the result, checks the heap and resets the VM before the
 * next case. Zone and FakeOpener change the process environment (TZ, PATH) for the life of one
 * test and put it back in their destructors, so they must outlive every call that reads that
 * environment.
 */
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_stdlib_fixture.h"
#include "util.h"

namespace {

using Args = std::function<std::vector<Value>(NativeVm&)>;

Value I(int32_t n) { return valueFromInt(n); }
Value F(float f) { return valueFromFloat(f); }

// One call of a native: the arguments are produced by a callback on the VM at run time, and
// listDepth is handed to show() with the result; the cases whose result is a list pass 1, the
// others 0.
struct Case {
    const char* native;
    Args args;
    const char* expected;   // show() of the result
    int listDepth;
};

// The arguments are built inside the loop, after the previous case's reset, so each case allocates
// its values from the VM state that reset left and never carries a value over from an earlier
// case.
void runCases(NativeVm& vm, const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        Value r = vm.call(c.native, c.args(vm));
        EXPECT_EQ(show(r, c.listDepth), c.expected) << c.native << " case " << i;
        // A nullptr from memoryVerify means the heap passed its check; running it after every case
        // ties any damage to the native that caused it.
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }
}

// A fresh time zone for the time natives.
struct Zone {
    // had and saved together let the destructor tell an unset TZ from a set one, so it restores
    // exactly the earlier state, unsetting TZ when it had none.
    std::string saved;
    bool had;
    explicit Zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        // tzset() makes the C library read TZ again; without it the time natives could keep
        // converting in the zone they saw before.
        tzset();
    }
    ~Zone() {
        // The restore is followed by tzset() again so the tests that run later see the process's
        // own zone.
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

}  // namespace

// ---------------------------------------------------------------- identity, integers

TEST(StdlibCore, IdentityAndIntegers) {
    NativeVm vm;
    auto none = [](NativeVm&) { return std::vector<Value>{}; };
    // ints captures its vector by value, so every call of the returned callback gives the same
    // integers and nils; none of them are made on the VM, so building them before a reset does no
    // harm.
    auto ints = [](std::vector<Value> v) { return [v](NativeVm&) { return v; }; };
    const Value N = NIL;
    runCases(vm, {
        {"orvane", none, "16760832", 0},
        {"platform", none, "\"linux\"", 0},
        {"version", none, "\"3.0.0\"", 0},
        {"guid", none, "\"\"", 0},   // the path model holds an empty GUID
        {"gl", none, "\"GL\"", 0},
        {"abs", ints({N}), "nil", 0},
        {"abs", ints({I(-5)}), "5", 0},
        {"abs", ints({I(-0x40000000)}), "-1073741824", 0},
        {"max", ints({N, I(5)}), "5", 0},
        {"max", ints({N, I(-3)}), "nil", 0},
        {"min", ints({N, I(3)}), "nil", 0},
        {"min", ints({N, I(-3)}), "-3", 0},
        {"srand", ints({I(77)}), "77", 0},
        {"srand", ints({N}), "nil", 0},
    });
    // Equal integers give the first argument: tell them apart by nil and 0.
    EXPECT_EQ(vm.call("max", {valueFromInt(0), NIL}), valueFromInt(0));
    // With nil first and 0 second the result is nil, so equal arguments give back whichever came
    // first, not a fixed one of the two.
    EXPECT_EQ(vm.call("max", {NIL, valueFromInt(0)}), NIL);
    EXPECT_EQ(vm.call("min", {NIL, valueFromInt(0)}), NIL);
}

// The generator that rand draws from is the C library's, seeded with the
// system's own by srand.
TEST(StdlibCore, SrandSeedsBothGenerators) {
    NativeVm vm;
    int seeds = 0;
    // A "rand " line holds the word rand, a seed token whose first two characters are dropped, a
    // separator token, and then the expected draws, each with the same two-character prefix.
    for (const std::string& line : testDataLines("stdlib_vectors.txt")) {
        if (line.rfind("rand ", 0) != 0) continue;
        std::istringstream in(line);
        std::string word, eq;
        in >> word >> word >> eq;
        int32_t seed = std::stoi(word.substr(2));
        vm.call("srand", {valueFromInt(seed)});
        // The expected state is the seed widened to 64 bits with its sign, combined by XOR with
        // the constant and cut to its low 48 bits; for a negative seed the sign bits are set until
        // the mask removes them.
        EXPECT_EQ(_zelkSeedGet(), ((uint64_t)(int64_t)seed ^ 0x5DEECE66DULL) & 0xFFFFFFFFFFFFULL);
        while (in >> word) EXPECT_EQ(show(vm.call("rand", {})), word.substr(2)) << "seed " << seed;
        vm.reset();
        seeds++;
    }
    // Exactly five seeded lines must be found, so a missing or short data file fails the test
    // instead of passing with nothing checked.
    EXPECT_EQ(seeds, 5);
}

// ---------------------------------------------------------------- lists

TEST(StdlibCore, Lists) {
    NativeVm vm;
    auto abc = [](NativeVm& vm) { return vm.list({vm.str("a"), vm.str("b"), vm.str("c")}); };
    // with pairs a list builder with a fixed second argument, so the list is made afresh on the VM
    // in each case.
    auto with = [&](std::function<Value(NativeVm&)> l, Value n) {
        return [l, n](NativeVm& vm) { return std::vector<Value>{l(vm), n}; };
    };
    auto nil = [](NativeVm&) { return NIL; };
    // A list of pairs and a key.
    auto pairs = [](NativeVm& vm) {
        // The leading nil element and the key 1 appearing twice check that listswitch passes over
        // nil entries and returns the first match, "a" and not "b".
        return vm.list({NIL, vm.tuple({valueFromInt(1), vm.str("a")}), vm.tuple({valueFromInt(1), vm.str("b")}),
                        vm.tuple({valueFromInt(2), vm.str("c")})});
    };
    auto strPairs = [](NativeVm& vm) {
        // Keys cover nil, two spellings that differ only in case, and one with a NUL inside: "aBc"
        // misses in the exact search, while the case-blind search stops at the first of "ABC" and
        // "abc", giving "upper".
        return vm.list({vm.tuple({NIL, vm.str("n")}), vm.tuple({vm.str("ABC"), vm.str("upper")}),
                        vm.tuple({vm.str("abc"), vm.str("lower")}), vm.tuple({vm.str(std::string("x\0y", 3)), vm.str("nul")})});
    };
    // A null key pointer stands for a nil key, which finds the tuple whose key is nil and gives
    // "n".
    auto strKey = [&](const char* key) {
        return [=](NativeVm& vm) {
            Value l = strPairs(vm);
            return std::vector<Value>{l, key ? vm.str(key) : NIL};
        };
    };
    // Each inner list has its key as its head; "k" and "K" differ only in case, so the
    // case-sensitive and case-blind searches can be told apart.
    auto lists = [](NativeVm& vm) {
        return vm.list({vm.list({vm.str("k"), vm.str("v1"), vm.str("v2")}), vm.list({vm.str("K"), vm.str("w")})});
    };
    runCases(vm, {
        {"hd", [&](NativeVm& vm) { return std::vector<Value>{abc(vm)}; }, "\"a\"", 0},
        {"hd", [](NativeVm&) { return std::vector<Value>{NIL}; }, "nil", 0},
        {"tl", [&](NativeVm& vm) { return std::vector<Value>{abc(vm)}; }, "(\"b\" \"c\")", 1},
        {"tl", [](NativeVm&) { return std::vector<Value>{NIL}; }, "nil", 0},
        {"listlen", [&](NativeVm& vm) { return std::vector<Value>{abc(vm)}; }, "3", 0},
        {"listlen", [](NativeVm&) { return std::vector<Value>{NIL}; }, "0", 0},
        {"listnth", with(abc, I(0)), "\"a\"", 0},
        {"listnth", with(abc, I(2)), "\"c\"", 0},
        {"listnth", with(abc, I(3)), "nil", 0},
        {"listnth", with(abc, I(-1)), "nil", 0},
        {"listnth", with(abc, NIL), "nil", 0},
        {"listnth", with(nil, I(0)), "nil", 0},
        {"listend", with(abc, I(0)), "(\"b\" \"c\")", 1},
        {"listend", with(abc, I(1)), "(\"c\")", 1},
        {"listend", with(abc, I(2)), "nil", 0},
        {"listend", with(abc, I(7)), "nil", 0},
        {"listend", with(abc, I(-1)), "(\"a\" \"b\" \"c\")", 1},
        {"listend", with(abc, NIL), "nil", 0},
        {"listswitch", with(pairs, I(1)), "\"a\"", 0},
        {"listswitch", with(pairs, I(2)), "\"c\"", 0},
        {"listswitch", with(pairs, I(3)), "nil", 0},
        {"listswitch", with(nil, I(1)), "nil", 0},
        {"listswitchl", with(lists, I(0)), "nil", 0},
        {"listswitchstr", strKey("abc"), "\"lower\"", 0},
        {"listswitchstr", strKey("aBc"), "nil", 0},
        {"listswitchstr", strKey(nullptr), "\"n\"", 0},
        {"listswitchstr", strKey("x"), "\"nul\"", 0},   // compared up to the NUL
        {"listswitchstri", strKey("abc"), "\"upper\"", 0},
        {"listswitchstri", strKey("aBc"), "\"upper\"", 0},
        {"listswitchstri", strKey(nullptr), "\"n\"", 0},
        {"listswitchstri", strKey("zz"), "nil", 0},
    });
    // Lists of lists: the tail of the first inner list whose head matches.
    Value l = lists(vm);
    Value k = vm.str("k");
    EXPECT_EQ(show(vm.call("listswitchlstr", {l, k}), 1), "(\"v1\" \"v2\")");
    EXPECT_EQ(show(vm.call("listswitchlstri", {l, k}), 1), "(\"v1\" \"v2\")");
    // The exact search for "K" passes over the "k" list and returns the tail of the second one.
    EXPECT_EQ(show(vm.call("listswitchlstr", {l, vm.str("K")}), 1), "(\"w\")");
    // Integer heads compare by value; the list (7) matches 7, but its tail is empty, so the result
    // reads nil, just as a failed search would.
    Value one = vm.list({vm.list({valueFromInt(5), valueFromInt(6)}), vm.list({valueFromInt(7)})});
    EXPECT_EQ(show(vm.call("listswitchl", {one, valueFromInt(5)}), 1), "(6)");
    EXPECT_EQ(show(vm.call("listswitchl", {one, valueFromInt(7)}), 1), "nil");
    // Same word: references match only the same block.
    Value s = vm.str("a");
    // The two "a" strings are separate blocks with equal text: only the tuple holding s itself
    // matches, giving 2 instead of the 1 that an equal-text comparison would find first.
    Value p = vm.list({vm.tuple({vm.str("a"), valueFromInt(1)}), vm.tuple({s, valueFromInt(2)})});
    EXPECT_EQ(vm.call("listswitch", {p, s}), valueFromInt(2));
}

// ---------------------------------------------------------------- tables

TEST(StdlibCore, Tables) {
    NativeVm vm;
    auto tab = [](std::vector<int32_t> v) {
        return [v](NativeVm& vm) {
            std::vector<Value> items;
            for (int32_t n : v) items.push_back(valueFromInt(n));
            return vm.tuple(items);
        };
    };
    auto one = [](std::function<Value(NativeVm&)> f) {
        return [f](NativeVm& vm) { return std::vector<Value>{f(vm)}; };
    };
    auto nil = [](NativeVm&) { return std::vector<Value>{NIL}; };
    auto ints = [](std::vector<Value> v) { return [v](NativeVm&) { return v; }; };
    // tabtostr keeps each integer's low byte (256 gives 0, 321 gives 65 'A', -1 gives 0xff) and
    // writes a nil slot as 0, while strtotab reads bytes as signed (0xff gives -1, 0x80 gives
    // -128). newtab with a nil count gives nil, and a nil fill value gives nil slots.
    runCases(vm, {
        {"newtab", ints({I(3), I(7)}), "[7 7 7]", 0},
        {"newtab", ints({I(0), I(7)}), "[]", 0},
        {"newtab", ints({I(-1), I(7)}), "nil", 0},
        {"newtab", ints({NIL, I(7)}), "nil", 0},
        {"newtab", ints({I(2), NIL}), "[nil nil]", 0},
        {"tablen", one(tab({1, 2})), "2", 0},
        {"tablen", one(tab({})), "0", 0},
        {"tablen", nil, "nil", 0},
        {"tabtolist", one(tab({1, 2, 3})), "(1 2 3)", 1},
        {"tabtolist", one(tab({})), "nil", 0},
        {"tabtolist", nil, "nil", 0},
        {"tabtolistR", one(tab({1, 2, 3})), "(3 2 1)", 1},
        {"tabtolistR", one(tab({})), "nil", 0},
        {"listtotab", [](NativeVm& vm) { return std::vector<Value>{vm.list({I(1), NIL, I(3)})}; }, "[1 nil 3]", 0},
        {"listtotab", nil, "[]", 0},
        {"listtotabR", [](NativeVm& vm) { return std::vector<Value>{vm.list({I(1), I(2), I(3)})}; }, "[3 2 1]", 0},
        {"listtotabR", nil, "[]", 0},
        {"tabtostr", one(tab({256, 321, -1})), "\"\\x00A\\xff\"", 0},
        {"tabtostr", [](NativeVm& vm) { return std::vector<Value>{vm.tuple({NIL, I(66)})}; }, "\"\\x00B\"", 0},
        {"tabtostr", nil, "nil", 0},
        {"strtotab", [](NativeVm& vm) { return std::vector<Value>{vm.str("\xff" "A\x80")}; }, "[-1 65 -128]", 0},
        {"strtotab", [](NativeVm& vm) { return std::vector<Value>{vm.str("")}; }, "[]", 0},
        {"strtotab", nil, "nil", 0},
        {"tabcatlist",
         [](NativeVm& vm) {
             // The pieces are joined in list order; the nil element and the empty table add
             // nothing, so [1 2], nil, [] and [3] make [1 2 3].
             Value a = vm.tuple({I(1), I(2)});
             Value b = vm.tuple({});
             Value c = vm.tuple({I(3)});
             return std::vector<Value>{vm.list({a, NIL, b, c})};
         },
         "[1 2 3]", 0},
        {"tabcatlist", [](NativeVm& vm) { return std::vector<Value>{vm.list({NIL})}; }, "[]", 0},
        {"tabcatlist", nil, "nil", 0},
    });
}

// Sizes are added in 64 bits: a table the heap cannot describe gives nil at
// once, never a short one.
TEST(StdlibCore, TabcatlistBeyondTheLargestTableIsNil) {
    NativeVm vm;
    // One table of 2^20 slots appears 2100 times: 2100 * 1048576 = 2202009600 slots in total,
    // beyond INT32_MAX (2147483647), so a 32-bit sum would wrap to a small size.
    Value big = stackPushmalloc(vm.th(), 1 << 20, BlockKind::Table);
    std::vector<Value> items(2100, big);   // 2100 Mi slots
    Value l = vm.list(items);
    int64_t words = vm.m->wordCount;
    EXPECT_EQ(vm.call("tabcatlist", {l}), NIL);
    // The rise in wordCount is bounded by 64 words, which leaves room for small bookkeeping but
    // rules out building the huge table before giving nil.
    EXPECT_LT(vm.m->wordCount - words, 64) << "nothing large was allocated";
}

// ---------------------------------------------------------------- echo

TEST(StdlibCore, EchoTexts) {
    NativeVm vm;
    struct EchoCase {
        const char* native;
        std::function<Value(NativeVm&)> arg;
        std::string text;
    };
    auto v = [](Value x) { return [x](NativeVm&) { return x; }; };
    auto ints = [](NativeVm& vm) { return vm.list({I(1), NIL, I(-3)}); };
    auto strs = [](NativeVm& vm) { return vm.list({vm.str("a"), NIL, vm.str("b\0c")}); };
    auto floats = [](NativeVm& vm) { return vm.list({valueFromFloat(1.5f), NIL}); };
    // Secho writes the whole string, NUL included, while Secholn stops at the NUL; list echoes
    // join items with "::" and end with "nil", and list-of-list echoes put each inner list in
    // parentheses on a line of its own.
    std::vector<EchoCase> cases = {
        {"Iecho", v(I(-42)), "-42"},
        {"Iecho", v(NIL), "nil"},
        {"Iecholn", v(I(7)), "7\n"},
        {"Iecholn", v(NIL), "nil\n"},
        {"Secho", [](NativeVm& vm) { return vm.str(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
        {"Secho", v(NIL), "nil"},
        {"Secholn", [](NativeVm& vm) { return vm.str(std::string("a\0b", 3)); }, "a\n"},
        {"Secholn", v(NIL), "nil\n"},
        {"Fecho", v(F(0.5f)), "0.5"},
        {"Fecho", v(F(1234567.0f)), "1.23457e+06"},
        {"Fecho", v(NIL), "nil"},
        {"Fecholn", v(F(-2.0f)), "-2\n"},
        {"Fecholn", v(NIL), "nil\n"},
        {"listIecho", ints, "1::nil::-3::nil"},
        {"listIecho", v(NIL), "nil"},
        {"listIecholn", ints, "1::nil::-3::nil\n"},
        {"listIecholn", v(NIL), "nil\n"},
        {"listSecho", strs, "a::nil::b::nil"},
        {"listSecholn", strs, "a::nil::b::nil\n"},
        {"listFecho", floats, "1.5::nil::nil"},
        {"listFecholn", floats, "1.5::nil::nil\n"},
        {"listlistIecho",
         [](NativeVm& vm) { return vm.list({vm.list({I(1), I(2)}), NIL, vm.list({I(3)})}); },
         "(1::2::nil)::\n(nil)::\n(3::nil)::\nnil\n"},
        {"listlistIecho", v(NIL), "nil\n"},
        {"listlistSecho", [](NativeVm& vm) { return vm.list({vm.list({vm.str("x")})}); }, "(x::nil)::\nnil\n"},
        {"listlistFecho", [](NativeVm& vm) { return vm.list({vm.list({F(0.25f)})}); }, "(0.25::nil)::\nnil\n"},
        {"tabFecho", [](NativeVm& vm) { return vm.tuple({F(1.0f), NIL, F(-0.5f)}); }, "[1 1.4013e-45 -0.5 ]"},
        {"tabFecho", v(NIL), "nil"},
        {"tabFecholn", [](NativeVm& vm) { return vm.tuple({}); }, "[]\n"},
        {"tabFecholn", v(NIL), "nil\n"},
    };
    // The user level alone, so that collector lines stay out of the log.
    termSetmask(vm.term, LOG_USER);
    // Each case clears the log first, then checks that the native gives back the very value it was
    // passed and that the log holds exactly the expected text.
    for (auto& c : cases) {
        vm.clearLog();
        Value arg = c.arg(vm);
        Value r = vm.call(c.native, {arg});
        EXPECT_EQ(r, arg) << c.native << " returns its argument";
        EXPECT_EQ(vm.logText(), c.text) << c.native;
        vm.reset();
    }
    // Echo follows the log channel: nothing without the user level.
    vm.clearLog();
    // With only the compiler level enabled, user-level echo output is dropped, so the log stays
    // empty.
    termSetmask(vm.term, LOG_COMPILER);
    vm.call("Iecho", {I(1)});
    vm.call("Secho", {vm.str("x")});
    EXPECT_EQ(vm.logText(), "");
}

// ---------------------------------------------------------------- time

TEST(StdlibCore, TimeConversions) {
    NativeVm vm;
    // UTC makes gmtime and localtime agree, so the expected fields do not depend on the zone of
    // the host.
    Zone utc("UTC");
    auto ints = [](std::vector<Value> v) { return [v](NativeVm&) { return v; }; };
    // The table's fields read as seconds, minutes, hours, day of month, month counted from 0, full
    // year, weekday and day of year; a nil argument behaves as 0.
    runCases(vm, {
        {"gmtime", ints({I(0)}), "[0 0 0 1 0 1970 4 0]", 0},
        {"gmtime", ints({NIL}), "[0 0 0 1 0 1970 4 0]", 0},
        // 2^31 - 1 seconds: the integer reads negative, the time does not.
        {"gmtime", ints({I(-1)}), "[7 14 3 19 0 2038 2 18]", 0},
        {"localtime", ints({I(86399)}), "[59 59 23 1 0 1970 4 0]", 0},
        {"ctime", ints({I(0)}), "\"Thu Jan  1 00:00:00 1970\"", 0},
        {"ctime", ints({I(-1)}), "\"Tue Jan 19 03:14:07 2038\"", 0},
        {"mktime", ints({I(0), I(0), I(0), I(1), I(0), I(1970)}), "0", 0},
        {"mktime", ints({I(59), I(59), I(23), I(31), I(11), I(1999)}), "946684799", 0},
        // Out-of-range fields are normalised: month 12 of 1999 is January 2000.
        {"mktime", ints({I(0), I(0), I(0), I(1), I(12), I(1999)}), "946684800", 0},
        // 2004 and later read negative, as the same integer does in a program.
        {"mktime", ints({I(0), I(0), I(0), I(1), I(0), I(2020)}), "-569646848", 0},
        // Beyond 2038 the seconds wrap like every integer, on both builds.
        {"mktime", ints({I(0), I(0), I(0), I(1), I(0), I(2040)}), "61505152", 0},
    });
    // The current time, in the integer's wrap-around form, lies between two
    // reads of the C library's clock around it.
    auto since = [](Value v, int64_t from) {
        // The difference is taken in 32 unsigned bits and masked to the low 31, the width over
        // which VM integers wrap (the gmtime case shows -1 read as 2^31 - 1 seconds). The forward
        // distance therefore holds even when the VM's value reads negative.
        return (int64_t)(((uint32_t)valueToInt(v) - (uint32_t)from) & 0x7FFFFFFF);
    };
    int64_t before = (int64_t)std::time(nullptr);
    Value now = vm.call("time", {});
    int64_t after = (int64_t)std::time(nullptr);
    // before and after bracket the call, so the distance from before to the native's time cannot
    // exceed the seconds the clock moved between them.
    EXPECT_LE(since(now, before), after - before);
    // Index 5 is the year field; a year at or after 2024 shows that the integer gmtime received
    // did not come back wrapped into the past.
    Value year = tableItems(vm.call("gmtime", {now}))[5];
    EXPECT_GE(valueToInt(year), 2024);
    // time_ms: only differences count. Each read lies between two reads of
    // the clock it counts (gettimeofday's, in whole milliseconds), so the
    // difference of two lies between what those reads saw of the pause.
    auto ms = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Microseconds are cut to whole milliseconds, in the same units as the clock time_ms
        // counts, so the bounds below are not off by a fraction.
        return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    };
    int64_t t0 = ms();
    Value a = vm.call("time_ms", {});
    int64_t t1 = ms();
    // The pause makes the two reads differ measurably; t2 - t1 is the least of the gap and t3 - t0
    // the most.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int64_t t2 = ms();
    Value b = vm.call("time_ms", {});
    int64_t t3 = ms();
    // Measuring from a's value through since keeps the result right even if time_ms wrapped
    // between the two reads.
    int64_t elapsed = since(b, valueToInt(a));
    EXPECT_GE(elapsed, t2 - t1);
    EXPECT_LE(elapsed, t3 - t0);
}

// The C library decides on summer time: a July noon in Paris is 10:00 UTC.
TEST(StdlibCore, MktimeLetsTheLibraryDecideOnSummerTime) {
    NativeVm vm;
    Zone paris("Europe/Paris");
    Value summer = vm.call("mktime", {I(0), I(0), I(12), I(1), I(6), I(2001)});
    EXPECT_EQ(valueToInt(summer), 993981600);   // 2001-07-01 10:00:00 UTC
    Value winter = vm.call("mktime", {I(0), I(0), I(12), I(1), I(0), I(2001)});
    EXPECT_EQ(valueToInt(winter), 978346800);   // 2001-01-01 11:00:00 UTC
    // Converting back in the same zone gives 12:00 again, with weekday 0 and day of year 181 for
    // the July date.
    EXPECT_EQ(show(vm.call("localtime", {summer})), "[0 0 12 1 6 2001 0 181]");
}

// ---------------------------------------------------------------- system

TEST(StdlibCore, LogMaskExitAndMemory) {
    NativeVm vm;
    // setlogmask gives back the mask it set; a nil mask clears it to 0 and gives nil.
    EXPECT_EQ(vm.call("setlogmask", {I(16)}), I(16));
    EXPECT_EQ(vm.call("getlogmask", {}), I(16));
    EXPECT_EQ(vm.call("setlogmask", {NIL}), NIL);
    EXPECT_EQ(termGetmask(vm.term), 0);
    // The full mask is restored so that later output in this test is not filtered.
    termSetmask(vm.term, LOG_ALL);

    // exit and exitandkill only record exitState 1 and 2 and give nil; the VM goes on running, so
    // the test can call again before the reset.
    EXPECT_EQ(vm.call("exit", {}), NIL);
    EXPECT_EQ(vm.m->exitState, 1);
    EXPECT_EQ(vm.call("exitandkill", {}), NIL);
    EXPECT_EQ(vm.m->exitState, 2);
    vm.reset();

    // memorystats: the stack figures are read after the pushes before them.
    vm.keep(NIL);
    vm.keep(NIL);
    // The two kept values raise top; depth counts the slots in use before the call, and the native
    // sees three more, so s[3] must equal depth + 3. s[0] equals the word count before the call,
    // so the count is read before the result table is allocated.
    int depth = vm.th()->top + 1;
    int64_t words = vm.m->wordCount;
    Value stats = vm.call("memorystats", {});
    std::vector<Value> s = tableItems(stats);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(valueToInt(s[0]), (int32_t)words);
    EXPECT_EQ(valueToInt(s[2]), (int32_t)tableSize(vm.th()->stack));
    EXPECT_EQ(valueToInt(s[3]), depth + 3);
    EXPECT_EQ(s[4], I(0));
    vm.reset();

    // gc completes the cycle: an unreachable block is gone after it.
    int64_t before = vm.m->wordCount;
    // Pushed and then dropped, the 1000-slot table has no root; gc returns the word count left
    // after its collection.
    stackPushmalloc(vm.th(), 1000, BlockKind::Table);
    stackDrop(vm.th(), 1);
    Value after = vm.call("gc", {});
    EXPECT_EQ(valueToInt(after), (int32_t)vm.m->wordCount);
    vm.call("gc", {});
    // After the second collection the heap is back within 1000 words of where it started, so the
    // dropped table was freed.
    EXPECT_LT(vm.m->wordCount, before + 1000);
}

TEST(StdlibCore, FixargMakesAClosureTuple) {
    NativeVm vm;
    // All three variants give the tuple [first argument, bound value] and give nil when the first
    // argument is nil.
    for (const char* name : {"fixarg1", "fixarg2", "fixarg16"}) {
        Value v = vm.str("bound");
        Value r = vm.call(name, {valueFromInt(3), v});
        std::vector<Value> t = tableItems(r);
        ASSERT_EQ(t.size(), 2u) << name;
        EXPECT_EQ(t[0], valueFromInt(3));
        EXPECT_EQ(t[1], v);
        EXPECT_EQ(vm.call(name, {NIL, v}), NIL) << name;
        vm.reset();
    }
}

// ---------------------------------------------------------------- execOpen

namespace {

// Puts a fake xdg-open at the front of PATH; the script writes to a temporary file and renames it
// when done, so waitOutput never reads a half-written record.
struct FakeOpener {
    std::string dir, out, savedPath;
    FakeOpener() {
        char name[] = "/tmp/zlk-open-XXXXXX";
        dir = mkdtemp(name);
        out = dir + "/out";
        std::string script = dir + "/xdg-open";
        std::FILE* f = std::fopen(script.c_str(), "w");
        // Records its arguments and its open descriptors, then the end mark.
        std::fprintf(f,
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do printf 'arg=%%s\\n' \"$a\"; done > '%s.tmp'\n"
                     "ls /proc/self/fd >> '%s.tmp'\n"
                     "mv '%s.tmp' '%s'\n",
                     out.c_str(), out.c_str(), out.c_str(), out.c_str());
        std::fclose(f);
        // The script must be executable to be found and run through PATH.
        chmod(script.c_str(), 0755);
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Putting the scratch directory first means the fake shadows any installed xdg-open.
        setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
    }
    ~FakeOpener() {
        setenv("PATH", savedPath.c_str(), 1);
        std::string cmd = "rm -rf '" + dir + "'";
        // The empty body only discards system()'s status; cleanup failure does not fail the test.
        if (std::system(cmd.c_str())) {
        }
    }
    // Polls up to 500 times at 10 ms, about five seconds, because the opener runs detached and
    // cannot be waited on; an empty result means it never finished.
    std::string waitOutput() {
        for (int i = 0; i < 500; i++) {
            std::ifstream in(out);
            if (in) {
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
};

}  // namespace

TEST(StdlibCore, ExecOpenStartsTheOpenerDetached) {
    NativeVm vm;
    FakeOpener opener;
    // A descriptor of ours without close-on-exec must not reach the opener.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    // The name holds shell metacharacters and a command substitution; if any shell read it, the
    // file x would appear in the scratch directory.
    std::string name = "file name; $(touch " + opener.dir + "/x)";
    // The NUL and the text after it must be dropped, so the opener gets one argument equal to
    // name.
    Value target = vm.str(name + std::string("\0ignored", 8));
    EXPECT_EQ(vm.call("execOpen", {target}), target);
    std::string got = opener.waitOutput();
    close(leak);
    ASSERT_FALSE(got.empty()) << "xdg-open was not started";
    std::istringstream lines(got);
    std::string first, fd;
    std::getline(lines, first);
    EXPECT_EQ(first, "arg=" + name) << "one argument, up to the NUL";
    std::string fds;
    while (std::getline(lines, fd)) fds += fd + " ";
    // 0, 1, 2 and the one the listing itself opens.
    EXPECT_EQ(fds, "0 1 2 3 ") << "inherited descriptors";
    EXPECT_EQ(access((opener.dir + "/x").c_str(), F_OK), -1) << "no shell ran the argument";
    // Nothing is left for this process to reap.
    errno = 0;
    // waitpid with WNOHANG gives -1 and ECHILD only when this process has no child at all, running
    // or finished, so the opener was not left for it to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(vm.call("execOpen", {NIL}), NIL);
}

// ---------------------------------------------------------------- long inputs under collection

// Every allocation collects the whole heap: what the natives build must be
// held on the stack all along.
TEST(StdlibCore, LongListsAndTablesUnderCollection) {
    NativeVm vm;
    // With stress set, each allocation runs a full collection, so any value a native builds but
    // does not hold on the stack is lost at the next allocation.
    vm.m->stress = 1;
    const int n = 1500;
    // stackPushmalloc leaves the table on the stack, keeping it alive through all the calls below;
    // filling the slots allocates nothing.
    Value t = stackPushmalloc(vm.th(), n, BlockKind::Table);
    for (int i = 0; i < n; i++) blockSlots(valueToBlock(t))[i] = valueFromInt(i);
    Value l = vm.call("tabtolist", {t});
    ASSERT_EQ(listItems(l).size(), (size_t)n);
    Value lr = vm.call("tabtolistR", {t});
    Value back = vm.call("listtotab", {l});
    Value backR = vm.call("listtotabR", {lr});
    // The inner newtab result is held only as the argument of tabtolist, so the test checks that
    // tabtolist keeps its source alive while it allocates.
    Value strings = vm.call("tabtolist", {vm.call("newtab", {valueFromInt(n), vm.str("s")})});
    Value cat = vm.call("tabcatlist", {vm.list({t, back, backR})});
    Value stats = vm.call("memorystats", {});
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
    // tabtolistR followed by listtotabR reverses twice, so backR is back in the original order;
    // the middle third of cat is back, from index n to 2n - 1.
    std::vector<Value> a = tableItems(back), b = tableItems(backR), c = tableItems(cat);
    ASSERT_EQ(c.size(), (size_t)(3 * n));
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(a[i], valueFromInt(i));
        ASSERT_EQ(b[i], valueFromInt(i));
        ASSERT_EQ(c[n + i], valueFromInt(i));
    }
    for (Value s : listItems(strings)) ASSERT_EQ(bytesOf(s), "s");
    EXPECT_EQ(tableItems(stats).size(), 5u);
}
