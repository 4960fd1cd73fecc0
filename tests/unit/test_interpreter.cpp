// The interpreter and the loader, on programs written with the test assembler.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asm.h"
#include "buffer.h"
#include "mzip.h"
#include "opcodes.h"
#include "vm_fixture.h"

namespace {

// ---------------------------------------------------------------- test natives

std::vector<Value> frameSnapshot[2];
// How many of the two frameSnapshot slots t_frame has filled. The Vm constructor clears it, so
// each test's first t_frame call writes slot 0, and calls after the second are not recorded.
int snapshots = 0;
// Bumped by each t_count call. The exit tests place t_count right after an exit request, so any
// nonzero count proves that an instruction ran after the exit.
int counted = 0;

// (a b) -> a + b
int nAdd(Thread* th, void*) {
    // The second argument is the top slot (index 0) and the first sits below it. Both go through
    // uint32_t, so the sum wraps as unsigned arithmetic. stackResult then replaces the two
    // arguments with the one result, as "execn t_add" on 3 and 4 leaving 7 shows.
    uint32_t a = (uint32_t)valueToInt(stackGet(th, 1)), b = (uint32_t)valueToInt(stackGet(th, 0));
    return stackResult(th, 2, valueFromUint(a + b));
}
// () -> pushes two values instead of one.
int nTwo(Thread* th, void*) {
    // Returns without stackResult, so the stack ends one value higher than a native with no
    // arguments may leave it. The "execn that pushes two" row expects ERR_RETURN with "pp=5,
    // should be 4".
    stackPush(th, valueFromInt(1));
    stackPush(th, valueFromInt(2));
    return 0;
}
// () -> nil, after copying the whole stack.
int nFrame(Thread* th, void*) {
    // top is the index of the highest slot, hence the +1 to copy slots 0 through top inclusive.
    // Once both slots are filled, later calls copy nothing but still return nil.
    if (snapshots < 2) frameSnapshot[snapshots++].assign(blockSlots(th->stack), blockSlots(th->stack) + th->top + 1);
    return stackResult(th, 0, NIL);
}
// (f x) -> f(x) in a nested run. On an error or an exit the stack is cut back
// to where it was, as a host callback does.
int nNested(Thread* th, void*) {
    // The depth before anything is pushed, so that a failed or exiting nested run can be cut back
    // to exactly the two arguments.
    int depth = th->top;
    // With x at index 0 and f at index 1, pushing x moves f to index 2. The second push then puts
    // f on top, giving "f x x f": the nested run sees x as its argument and f above it, the order
    // exec expects.
    stackPush(th, stackGet(th, 0));
    stackPush(th, stackGet(th, 2));
    // Runs the function on top with its one argument and leaves one result above the original
    // pair. For example, f = 3 (the inc helper) and x = 41 give 42.
    int k = interpreterRun(th);
    if (k != 0 || th->memory->exitState) {
        stackDrop(th, th->top - depth);
        // An error code goes back unchanged, with f and x left in place (the nested-error row
        // expects "77 4 9"). An exit with k == 0 instead replaces the arguments with nil, so the
        // native still ends with one result.
        return k ? k : stackResult(th, 2, NIL);
    }
    // Replaces the two arguments f and x with the nested run's result on top.
    return stackResultTop(th, 2);
}
int nExit(Thread* th, void*) {
    // Sets the exit state to 1, the value the exit tests check. The native then returns normally,
    // so stopping is left to the interpreter noticing that state.
    memoryAbort(th->memory, 1);
    return stackResult(th, 0, NIL);
}
int nError(Thread* th, void*) {
    // Leaves a proper nil result before reporting ERR_TYPE. The matching error row expects 5 and
    // this nil on the stack and an empty log, so the interpreter prints nothing for a native's own
    // error code.
    stackResult(th, 0, NIL);
    return ERR_TYPE;
}
int nCount(Thread* th, void*) {
    counted++;
    return stackResult(th, 0, NIL);
}

// Three parallel arrays registered together by the Vm constructor: entry i gives the name, the
// function and the code. The prelude links them in this order, so a program's link index 0 to 6 is
// the position here, and ~index (-1 for t_add) is the native as a value.
const char* nativeNames[] = {"t_add", "t_two", "t_frame", "t_nested", "t_exit", "t_err", "t_count"};
const intptr_t nativeValues[] = {nativeValue(nAdd),  nativeValue(nTwo),   nativeValue(nFrame), nativeValue(nNested),
                                 nativeValue(nExit), nativeValue(nError), nativeValue(nCount)};
// Passed to interpreterAddNative as they are. The error log prints one of them as "(code=0)", and
// RegistrationOrderAndLookup shows that a negative code keeps a row from being found.
const int nativeCodes[] = {2, 0, 0, 2, 0, 0, 0};

// ---------------------------------------------------------------- helpers

std::vector<unsigned char> assemble(const std::string& text) {
    // zlkAssemble fills image and returns an empty string on success. Any message becomes a test
    // failure that shows the source text, and the image is returned either way.
    std::vector<unsigned char> image;
    std::string err = zlkAssemble(text, image);
    EXPECT_EQ(err, "") << text;
    return image;
}

// Each test or table row gets its own Vm: the seven test natives are registered on top of TestVm,
// and the log mask is set to system plus user levels. The loader tests compare against this mask
// to see whether a failure widened it.
struct Vm : TestVm {
    Vm() {
        interpreterAddNative(m->interpreter, 7, nativeNames, nativeValues, nativeCodes, nullptr);
        termSetmask(term, LOG_SYSTEM | LOG_USER);
        snapshots = 0;
        // snapshots and counted are file globals shared by all tests, so every new Vm clears them.
        counted = 0;
    }
    InterpreterState* in() { return m->interpreter; }
    // Assembles and loads the text, returning the loader's error code (ERR_OK on success).
    int load(const std::string& text) { return loadImage(assemble(text)); }
    // The log without the collector's own lines, which come whenever a cycle ends.
    std::string log() { return logWithout({"#GC : ", "force gc", "## bigger stack "}); }
};

// Produces the text the tables compare against: nil, tables in brackets with slots rendered
// recursively in the same mode, binaries in quotes, other references as "<external>", and plain
// words as numbers. Mode 'x' prints the low 32 bits of the word, so a float shows its bit pattern,
// such as 0x3f800000.
std::string render(Value v, char mode = 'i') {
    if (v == NIL) return "nil";
    if (Block* t = valueTable(v)) {
        std::string s = "[";
        for (int64_t i = 0; i < tableSize(t); i++) s += (i ? " " : "") + render(blockSlots(t)[i], mode);
        return s + "]";
    }
    if (Block* b = valueBinary(v)) return "\"" + std::string(binaryBytes(b), (size_t)binaryLength(b)) + "\"";
    if (valueIsRef(v)) return "<external>";
    char buf[32];
    if (mode == 'f') std::snprintf(buf, sizeof buf, "%g", (double)valueToFloat(v));
    else if (mode == 'x') std::snprintf(buf, sizeof buf, "0x%08x", (unsigned)(uint32_t)v);
    else std::snprintf(buf, sizeof buf, "%d", valueToInt(v));
    return buf;
}

// The top n values of the stack, deepest first.
std::string renderTop(Thread* th, int n, char mode = 'i') {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s += render(stackGet(th, i), mode) + (i ? " " : "");
    return s;
}

// Number of values in a rendering: spaces outside brackets and quotes part them.
int countItems(const std::string& s) {
    // A space separates values only outside brackets and quotes. So "1 2" gives 2, "[5 6] 5" gives
    // 2, "\"abc\" nil" gives 2, and the empty string gives 0, which the error rows use when
    // nothing is to be compared.
    if (s.empty()) return 0;
    int n = 1, depth = 0;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') quoted = !quoted;
        else if (!quoted && c == '[') depth++;
        else if (!quoted && c == ']') depth--;
        else if (!quoted && !depth && c == ' ') n++;
    }
    return n;
}

std::string replaceAll(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

// Every row's body runs in the boot function, above a sentinel, between
// helper functions 0 to 4 (pair, answer, triple, inc, divide by zero) and
// natives of link index 0 to 6 (value ~index).
const char* kPrelude = R"(
globals 4
link t_add
link t_two
link t_frame
link t_nested
link t_exit
link t_err
link t_count
string "abc"
fun 2 2
  rloc.b 0
  rloc.b 1
  dftab.b 2
  ret
fun 0 0
  int.b 42
  ret
fun 3 3
  rloc.b 0
  rloc.b 1
  rloc.b 2
  dftab.b 3
  ret
fun 1 1
  rloc.b 0
  int.b 1
  add
  ret
fun 1 1
  rloc.b 0
  int.b 0
  div
  ret
fun 1 4
  int 77
)";

// The body lands right after the boot function's "int 77", so the sentinel sits below the first
// value it pushes. The caller still adds the ending (ret, or dftab then ret).
std::string program(const char* body) { return std::string(kPrelude) + replaceAll(body, ';', '\n') + "\n"; }

// The prelude's natives and helpers, then more functions, then a boot function
// of one argument and three locals with the given body.
std::string programWith(const std::string& functions, const std::string& boot) {
    // The prelude is cut just before its boot header, so the "int 77" sentinel goes too. Added
    // functions then take indices 5, 6 and so on after the five helpers, and the boot function
    // stays last. The caller appends the final ret.
    std::string prelude = kPrelude;
    return prelude.substr(0, prelude.rfind("fun 1 4")) + functions + "fun 1 4\n" + replaceAll(boot, ';', '\n') + "\n";
}

// ---------------------------------------------------------------- the instruction set

struct EffectRow {
    const char* name;
    const char* body;     // instructions separated by ';'
    const char* expect;   // the values left above the sentinel, deepest first
    char mode = 'i';      // integer, float (%g) or the word's low 32 bits in hex
};

// The two-slot table [5 6], used by the fetch and first rows.
#define T2 "int.b 5;int.b 6;dftab.b 2"
// Makes a two-slot table, keeps it in local 1 and pushes it again, so a row can store into it and
// then reread local 1 to see whether the table itself changed.
#define LOCAL_T "mktab.b 2;sloc.b 1;rloc.b 1"
// The value pushed before this decides the branch: falling through gives 1 and jumping to A gives
// 2. B joins both paths, so exactly one value is left.
#define IF_TRUE ";else A;int.b 1;goto B;A:;int.b 2;B:"

// Integers keep 31 bits. "add wraps" computes 0x3FFFFFFF + 1 = 0x40000000, which reads back as
// -1073741824. "mul wraps past 32 bits" gives 65537 × 65537 = 2^32 + 131073, leaving 131073. The
// shift rows take the count modulo 32: 33 acts as 1, 32 as 0, -31 as 1.
const EffectRow kEffects[] = {
    // integers: 31-bit values, computed in 32 bits
    {"add", "int.b 5;int.b 7;add", "12"},
    {"add wraps", "int 0x3FFFFFFF;int.b 1;add", "-1073741824"},
    {"sub", "int.b 3;int.b 5;sub", "-2"},
    {"sub wraps", "int -0x40000000;int.b 1;sub", "1073741823"},
    {"mul", "int.b 6;int -7;mul", "-42"},
    {"mul wraps into the sign", "int 0x8000;int 0x8000;mul", "-1073741824"},
    {"mul wraps past 32 bits", "int 65537;int 65537;mul", "131073"},
    {"div truncates toward zero", "int -7;int.b 2;div", "-3"},
    {"div by a negative", "int.b 7;int -2;div", "-3"},
    {"div of the smallest by -1", "int -0x40000000;int -1;div", "-1073741824"},
    {"mod has the sign of a", "int -7;int.b 2;mod", "-1"},
    {"mod with a negative b", "int.b 7;int -2;mod", "1"},
    {"and", "int.b 12;int.b 10;and", "8"},
    {"and with -1", "int -1;int.b 5;and", "5"},
    {"or", "int.b 12;int.b 10;or", "14"},
    {"eor", "int.b 12;int.b 10;eor", "6"},
    {"eor with -1", "int -1;int.b 5;eor", "-6"},
    {"shl", "int.b 1;int.b 3;shl", "8"},
    {"shl into the sign", "int.b 1;int.b 30;shl", "-1073741824"},
    {"shl out of 31 bits", "int.b 1;int.b 31;shl", "0"},
    {"shl by 33 is by 1", "int.b 1;int.b 33;shl", "2"},
    {"shl by 32 is by 0", "int.b 5;int.b 32;shl", "5"},
    {"shl by -31 is by 1", "int.b 3;int -31;shl", "6"},
    {"shr is arithmetic", "int -16;int.b 2;shr", "-4"},
    {"shr by 34 is by 2", "int.b 16;int.b 34;shr", "4"},
    {"shr of -1", "int -1;int.b 40;shr", "-1"},
    {"neg", "int.b 5;neg", "-5"},
    {"neg of the smallest", "int -0x40000000;neg", "-1073741824"},
    {"not", "int.b 5;not", "-6"},
    {"not of 0", "int.b 0;not", "-1"},
    {"lt", "int -3;int.b 2;lt", "1"},
    {"lt when equal", "int.b 2;int.b 2;lt", "0"},
    {"le when equal", "int.b 2;int.b 2;le", "1"},
    {"le", "int.b 3;int.b 2;le", "0"},
    {"gt", "int.b 2;int -3;gt", "1"},
    {"gt when equal", "int.b 2;int.b 2;gt", "0"},
    {"ge", "int.b 2;int.b 3;ge", "0"},
    {"ge when equal", "int.b 3;int.b 3;ge", "1"},
    {"int wraps its constant", "int 0x40000000", "-1073741824"},
    {"int largest", "int 0x3FFFFFFF", "1073741823"},
    {"int.b", "int.b 255", "255"},
    // words and truth
    {"eq", "int.b 3;int.b 3;eq", "1"},
    {"eq nil and 0", "nil;int.b 0;eq", "0"},
    {"eq nil and nil", "nil;nil;eq", "1"},
    {"eq -0.0 and 0.0", "float -0.0;float 0.0;eq", "0"},
    {"eq the same table", "mktab.b 1;dup;eq", "1"},
    {"eq two equal tables", "mktab.b 1;mktab.b 1;eq", "0"},
    {"ne -0.0 and 0.0", "float -0.0;float 0.0;ne", "1"},
    {"ne", "int.b 3;int.b 3;ne", "0"},
    {"non of 0", "int.b 0;non", "1"},
    {"non of nil", "nil;non", "1"},
    {"non of 5", "int.b 5;non", "0"},
    {"non of -0.0", "float -0.0;non", "0"},
    {"nil", "nil", "nil"},
    {"nop", "int.b 1;nop", "1"},
    {"dup", "int.b 4;dup", "4 4"},
    {"drop", "int.b 4;int.b 5;drop", "4"},
    {"skip", "int.b 1;int.b 2;int.b 3;int.b 2;skip", "3"},
    {"skip.b", "int.b 1;int.b 2;int.b 3;skip.b 2", "3"},
    {"skip.b 0", "int.b 1;int.b 2;skip.b 0", "1 2"},
    // floats: single precision, lowest bit cleared
    {"float", "float 1.5", "1.5", 'f'},
    {"float clears the low bit", "float 1.00000012", "0x3f800000", 'x'},
    {"addf", "float 1.5;float 2.25;addf", "3.75", 'f'},
    {"addf clears the low bit", "float 1.000000238418579;float 1.1920928955078125e-07;addf", "0x3f800002", 'x'},
    {"subf", "float 1.5;float 2.25;subf", "-0.75", 'f'},
    {"mulf", "float 1.5;float -2;mulf", "-3", 'f'},
    {"mulf clears the low bit", "float 3;float 1.000000238418579;mulf", "0x40400002", 'x'},
    {"divf", "float 1;float 4;divf", "0.25", 'f'},
    {"divf by nan", "float 1;float nan;divf", "0x7fc00000", 'x'},
    {"negf", "float 1.5;negf", "-1.5", 'f'},
    {"negf of 0", "int.b 0;negf", "0x80000000", 'x'},
    {"negf of -0.0", "float -0.0;negf", "0x00000000", 'x'},
    {"negf of nil", "nil;negf", "0x80000000", 'x'},
    {"ltf", "float -3;float -2;ltf", "1"},
    {"ltf unordered", "float nan;float 2;ltf", "0"},
    {"lef", "float 2;float 2;lef", "1"},
    {"lef unordered", "float nan;float nan;lef", "0"},
    {"gtf", "float 3;float -2;gtf", "1"},
    {"gtf unordered", "float 2;float nan;gtf", "0"},
    {"gef of -0.0 and 0.0", "float -0.0;float 0;gef", "1"},
    {"gef unordered", "float nan;float 2;gef", "0"},
    // jumps
    {"else jumps on nil", "nil" IF_TRUE, "2"},
    {"else jumps on 0", "int.b 0" IF_TRUE, "2"},
    {"else goes on on 1", "int.b 1" IF_TRUE, "1"},
    {"else goes on on -0.0", "float -0.0" IF_TRUE, "1"},
    {"else goes on on a table", "mktab.b 0" IF_TRUE, "1"},
    {"goto", "goto A;int.b 1;A:;int.b 2", "2"},
    // tables
    {"mktab", "int.b 3;mktab", "[nil nil nil]"},
    {"mktab.b 0", "mktab.b 0", "[]"},
    {"dftab", "int.b 1;int.b 2;int.b 2;dftab", "[1 2]"},
    {"dftab.b", "int.b 1;int.b 2;dftab.b 2", "[1 2]"},
    {"dftab.b 0", "dftab.b 0", "[]"},
    {"fetch", T2 ";int.b 1;fetch", "6"},
    {"fetch at the size", T2 ";int.b 2;fetch", "nil"},
    {"fetch at -1", T2 ";int -1;fetch", "nil"},
    {"fetch at nil", T2 ";nil;fetch", "nil"},
    {"fetch from nil", "nil;int.b 0;fetch", "nil"},
    {"fetch from an integer", "int.b 5;int.b 0;fetch", "nil"},
    {"fetch from a string", "string.b 0;int.b 0;fetch", "nil"},
    {"fetch.b", T2 ";fetch.b 0", "5"},
    {"fetch.b past the end", T2 ";fetch.b 2", "nil"},
    {"fetch.b from nil", "nil;fetch.b 0", "nil"},
    {"fetch.b from an integer", "int.b 9;fetch.b 0", "nil"},
    {"fetch.b from a string", "string.b 0;fetch.b 1", "nil"},
    {"first", T2 ";first", "[5 6] 5"},
    {"first of nil", "nil;first", "nil nil"},
    {"first of an empty table", "mktab.b 0;first", "[] nil"},
    {"first of an integer", "int.b 3;first", "3 nil"},
    {"first of a string", "string.b 0;first", "\"abc\" nil"},
    {"store", LOCAL_T ";int.b 1;int.b 9;store;rloc.b 1", "9 [nil 9]"},
    {"store at the size", LOCAL_T ";int.b 2;int.b 9;store;rloc.b 1", "9 [nil nil]"},
    {"store at -1", LOCAL_T ";int -1;int.b 9;store;rloc.b 1", "9 [nil nil]"},
    {"store at nil", LOCAL_T ";nil;int.b 9;store;rloc.b 1", "9 [nil nil]"},
    {"store into nil", "nil;int.b 0;int.b 9;store", "9"},
    {"store into an integer", "int.b 3;int.b 0;int.b 9;store", "9"},
    {"store into a string", "string.b 0;int.b 0;int.b 9;store", "9"},
    {"updt", "mktab.b 2;int.b 7;int.b 1;updt", "[nil 7]"},
    {"updt at the size", "mktab.b 2;int.b 7;int.b 2;updt", "[nil nil]"},
    {"updt at -1", "mktab.b 2;int.b 7;int -1;updt", "[nil nil]"},
    {"updt of nil", "nil;int.b 7;int.b 0;updt", "nil"},
    {"updt of an integer", "int.b 3;int.b 7;int.b 0;updt", "3"},
    {"updt of a string", "string.b 0;int.b 7;int.b 0;updt", "\"abc\""},
    {"updt.b", "mktab.b 2;int.b 7;updt.b 0", "[7 nil]"},
    {"updt.b past the end", "mktab.b 2;int.b 7;updt.b 2", "[nil nil]"},
    {"updt.b of nil", "nil;int.b 7;updt.b 0", "nil"},
    {"string", "int.b 0;bytes 59", "\"abc\""},   // `string` by name is the assembler's directive
    {"string.b", "string.b 0", "\"abc\""},
    {"string makes a new string", "string.b 0;string.b 0;eq", "0"},
    // variables
    {"sglob rglob", "int.b 7;int.b 3;sglob;int.b 3;rglob", "7"},
    {"sglob.b rglob.b", "int.b 7;sglob.b 0;rglob.b 0", "7"},
    {"sglobi keeps the value", "int.b 2;int.b 8;sglobi;rglob.b 2", "8 8"},
    {"globals start nil", "rglob.b 1", "nil"},
    {"sloc rloc", "int.b 7;int.b 2;sloc;int.b 2;rloc", "7"},
    {"sloc.b rloc.b", "int.b 7;sloc.b 3;rloc.b 3", "7"},
    {"sloci keeps the value", "int.b 1;int.b 8;sloci;rloc.b 1", "8 8"},
    {"locals start nil", "rloc.b 2", "nil"},
    {"argument list without arguments", "rloc.b 0", "nil"},
    // calls
    {"exec", "int.b 3;int.b 4;int.b 0;exec", "[3 4]"},
    {"exec of nil leaves nil", "int.b 5;nil;exec", "5 nil"},
    {"call spreads the table", "int.b 0;int.b 1;int.b 2;dftab.b 2;call", "1 2 0"},
    {"call then exec", "int.b 0;int.b 1;int.b 2;dftab.b 2;call;exec", "[1 2]"},
    {"call of nil", "nil;int.b 1;dftab.b 1;call", "nil"},
    {"call with nil", "int.b 1;nil;call", "1"},
    {"call with an empty table", "int.b 1;mktab.b 0;call;exec", "42"},
    {"callr", "int.b 0;int.b 1;int.b 2;int.b 2;callr", "1 2 0"},
    {"callr.b", "int.b 0;int.b 1;int.b 2;callr.b 2", "1 2 0"},
    {"callr of nil", "nil;int.b 1;int.b 2;int.b 2;callr", "nil"},
    {"callr.b of nil", "nil;int.b 1;callr.b 1", "nil"},
    {"closure: explicit arguments first", "int.b 7;int.b 0;int.b 5;dftab.b 2;exec", "[7 5]"},
    {"closure of one slot", "int.b 1;dftab.b 1;exec", "42"},
    {"closure of nil", "nil;dftab.b 1;exec", "nil"},
    {"nested closure", "int.b 7;int.b 2;int.b 3;dftab.b 2;int.b 5;dftab.b 2;exec", "[7 5 3]"},
    {"closure of a native", "int.b 3;int -1;int.b 4;dftab.b 2;exec", "7"},
    {"native as a value", "int.b 3;int.b 4;int -1;exec", "7"},
    {"execn", "int.b 3;int.b 4;execn t_add", "7"},
    {"nested run", "int.b 3;int.b 41;execn t_nested", "42"},
    {"nested run of a closure", "int.b 0;int.b 1;dftab.b 2;int.b 2;execn t_nested", "[2 1]"},
    {"nested run of a native", "int -1;int.b 8;dftab.b 2;int.b 2;execn t_nested", "10"},
};

TEST(Interpreter, EveryOpcodeStackEffect) {
    for (const EffectRow& row : kEffects) {
        SCOPED_TRACE(row.name);
        Vm vm;
        // The row's expect string gives the k values that must lie above the sentinel. The program
        // ends with "dftab.b k+1" to pack the sentinel and those values into one table. For "dup",
        // the expect "4 4" gives k = 2, dftab.b 3 and the table [77 4 4].
        int k = countItems(row.expect);
        std::string text = program(row.body) + "dftab.b " + std::to_string(k + 1) + "\nret\n";
        ASSERT_EQ(vm.load(text), ERR_OK);
        ASSERT_EQ(interpreterRun(vm.th()), ERR_OK) << vm.log();
        // Loader's list and boot function replaced by the one result.
        ASSERT_EQ(vm.th()->top, 0);
        // Checking for size k + 1 with 77 in slot 0 shows that the instruction left exactly k
        // values and did not consume the sentinel.
        Block* t = valueTable(stackGet(vm.th(), 0));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(tableSize(t), k + 1);
        EXPECT_EQ(render(blockSlots(t)[0]), "77") << "the sentinel below the operands was taken";
        std::string got;
        for (int i = 1; i <= k; i++) got += render(blockSlots(t)[i], row.mode) + (i < k ? " " : "");
        EXPECT_EQ(got, row.expect);
        // memoryVerify returns nullptr when the heap passes its checks. Anything else is printed
        // by the failing expectation.
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
    }
}

TEST(Interpreter, OpcodeTableIsComplete) {
    // Every opcode of the instruction set appears in some row above (`ret`
    // ends every row).
    for (int op = 0; op < OP_COUNT; op++) {
        // Names come from the interpreter's own table, so an opcode added there without a row here
        // fails this test.
        std::string name = opcodeName(op);
        bool seen = name == "ret";
        for (const EffectRow& row : kEffects) {
            // Wrapping the body in ';' puts a separator before the first instruction and after the
            // last, so every instruction is matched the same way.
            std::string body = std::string(";") + row.body + ";";
            // A match counts only with ';' before it and ';' or ' ' after it. So "add" inside
            // "addf", "rloc" inside "rloc.b" and "int" inside "int.b" are not counted.
            for (size_t p = body.find(name); p != std::string::npos && !seen; p = body.find(name, p + 1)) {
                char before = body[p - 1], after = body[p + name.size()];
                seen = before == ';' && (after == ';' || after == ' ');
            }
            // An opcode can also be reached by its raw byte, as the "string" row does with "bytes
            // 59", because the assembler takes that name as a directive.
            seen = seen || body.find(";bytes " + std::to_string(op) + ";") != std::string::npos;
        }
        EXPECT_TRUE(seen) << name;
    }
}

// ---------------------------------------------------------------- run-time errors

struct ErrorRow {
    const char* name;
    const char* body;
    int code;
    const char* message;   // the whole log of the run
    const char* stack;     // the top values left, deepest first
    char mode = 'i';
};

// A failing instruction leaves its operands where they were, on top of the sentinel. "div by zero"
// leaves 7 and 0, and a refused rloc leaves 77 and the bad index 4. An empty stack column compares
// nothing, for rows that drop the sentinel first.
const ErrorRow kErrors[] = {
    {"div by zero", "int.b 7;int.b 0;div", ERR_DIVISION, "BCdiv : division by zero\n", "7 0"},
    {"mod by zero", "int -7;int.b 0;mod", ERR_DIVISION, "BCmod : division by zero\n", "-7 0"},
    {"divf by zero", "float 1;float 0;divf", ERR_DIVISION, "BCdivf : division by zero\n", "0x3f800000 0x00000000", 'x'},
    {"divf by -0.0", "float 1;float -0.0;divf", ERR_DIVISION, "BCdivf : division by zero\n", "0x3f800000 0x80000000",
     'x'},
    {"a native's own error", "int.b 5;execn t_err", ERR_TYPE, "", "5 nil"},
    {"an error in a nested run", "int.b 4;int.b 9;execn t_nested", ERR_DIVISION, "BCdiv : division by zero\n", "77 4 9"},
    // Operands that no compiler emits are refused, never followed.
    {"rloc past the locals", "int.b 4;rloc", ERR_OPERAND, "", "77 4"},
    {"sloc at -1", "int.b 1;int -1;sloc", ERR_OPERAND, "", "1 -1"},
    {"rglob past the globals", "int.b 4;rglob", ERR_OPERAND, "", "77 4"},
    {"string past the strings", "int.b 1;bytes 59", ERR_OPERAND, "", "77 1"},
    {"dftab of -1", "int -1;dftab", ERR_OPERAND, "", "77 -1"},
    {"dftab deeper than the frame", "int.b 3;dftab", ERR_OPERAND, "", "77 3"},
    {"dftab.b deeper than the frame", "dftab.b 2", ERR_OPERAND, "", "77"},
    {"skip of -1", "int.b 1;int -1;skip", ERR_OPERAND, "", "1 -1"},
    {"callr deeper than the frame", "int.b 100;callr", ERR_OPERAND, "", "77 100"},
    {"drop below the frame", "drop;drop", ERR_OPERAND, "", ""},
    {"exec of a string", "string.b 0;exec", ERR_OPERAND, "", "77 \"abc\""},
    {"exec of an unknown function", "int 99;exec", ERR_OPERAND, "", "77 99"},
    {"exec of an unknown native", "int -100;exec", ERR_OPERAND, "", "77 -100"},
    {"exec of an empty closure", "mktab.b 0;exec", ERR_OPERAND, "", "77 []"},
    {"exec with too few arguments", "drop;int.b 2;exec", ERR_OPERAND, "", ""},
};

TEST(Interpreter, RunTimeErrors) {
    for (const ErrorRow& row : kErrors) {
        SCOPED_TRACE(row.name);
        Vm vm;
        ASSERT_EQ(vm.load(program(row.body) + "ret\n"), ERR_OK);
        // Clears the loader's lines, so only what the run prints is compared with the row's
        // message.
        vm.clearLog();
        EXPECT_EQ(interpreterRun(vm.th()), row.code);
        EXPECT_EQ(vm.log(), row.message);
        EXPECT_EQ(renderTop(vm.th(), countItems(row.stack), row.mode), row.stack);
        // None of these errors ends the program, refused operands included. ErrorMessages shows
        // that an illegal opcode does set the exit state.
        EXPECT_EQ(vm.m->exitState, 0);
    }
}

// Errors whose messages give stack indexes: small programs where they are known.
struct MessageRow {
    const char* name;
    const char* text;
    int code;
    std::vector<const char*> lines;   // must appear in this order
    // System level only, by default; the row that also checks the stack dump widens it to LOG_ALL.
    int mask = LOG_SYSTEM;
};

// Frame slots 1 to 3 hold the boot index, the return offset and the caller fp, so fp is 3 and ret
// wants exactly one value above it, pp = 4. A callee of no arguments, called after the boot pushes
// index 0 at slot 4, puts its three frame slots at 4 to 6, so ret wants 7. Opcode bytes print as
// signed: 0x80 as -128 and 0xFF as -1.
TEST(Interpreter, ErrorMessages) {
    // The loader leaves the list at 0; the boot frame of nlocals 1 has fp 3.
    const MessageRow rows[] = {
        {"ret with one value too many", "fun 1 1\n int.b 1\n int.b 2\n ret\n", ERR_RETURN,
         {"bytecode pp=5, should be 4\nfun=0\n"}},
        {"ret without a result", "fun 1 1\n ret\n", ERR_RETURN, {"bytecode pp=3, should be 4\nfun=0\n"}},
        {"ret of the second function", "fun 0 0\n ret\nfun 1 1\n int.b 0\n exec\n skip.b 0\n ret\n", ERR_RETURN,
         {"bytecode pp=6, should be 7\nfun=0\n"}},
        {"execn that pushes two", "link t_two\nfun 1 1\n execn t_two\n ret\n", ERR_RETURN,
         {"native 0 pp=5, should be 4\n"}},
        {"a native value that pushes two", "link t_add\nlink t_two\nfun 1 1\n int -2\n exec\n ret\n", ERR_RETURN,
         {"native 1 (code=0) pp=5, should be 4\n", "\nStack : 6/5\n", ">  5 :  2\n",
          "(locals= 0 callstack=  3) : op=15 :"},
         LOG_ALL},
        {"illegal opcode 67", "fun 1 1\n bytes 67\n", ERR_OPERAND,
         {"\nInterpreter : RUNTIME ERROR = Illegal Opcode 67 at 9\n"}},
        {"illegal opcode 0x80", "fun 1 1\n nop\n bytes 0x80\n", ERR_OPERAND,
         {"\nInterpreter : RUNTIME ERROR = Illegal Opcode -128 at 10\n"}},
        {"illegal opcode reached by a jump", "fun 1 1\n goto x\n ret\nx:\n bytes 0xFF\n", ERR_OPERAND,
         {"\nInterpreter : RUNTIME ERROR = Illegal Opcode -1 at 15\n"}},
        {"running off the end", "fun 1 1\n nil\n", ERR_OPERAND,
         {"\nInterpreter : RUNTIME ERROR = Illegal Opcode -1 at 10\n"}},
    };
    for (const MessageRow& row : rows) {
        SCOPED_TRACE(row.name);
        Vm vm;
        termSetmask(vm.term, row.mask);
        ASSERT_EQ(vm.load(row.text), ERR_OK);
        vm.clearLog();
        EXPECT_EQ(interpreterRun(vm.th()), row.code);
        std::string log = vm.log();
        // at moves past each line found, so the lines must appear in the order given. A missing
        // line leaves at unchanged for the next search.
        size_t at = 0;
        for (const char* line : row.lines) {
            size_t p = log.find(line, at);
            EXPECT_NE(p, std::string::npos) << "missing " << line << " in " << log;
            if (p != std::string::npos) at = p + std::strlen(line);
        }
        // An illegal opcode also ends the program.
        EXPECT_EQ(vm.m->exitState, row.code == ERR_OPERAND ? 1 : 0);
    }
}

// ---------------------------------------------------------------- frames

TEST(Interpreter, NormalCallFrame) {
    Vm vm;
    // Function 0 takes two arguments into three locals, so its third local starts nil. The boot
    // function calls it with 10 and 20, and t_frame copies the stack once inside the callee and
    // once in the boot function after 99 came back.
    ASSERT_EQ(vm.load(R"(
link t_frame
fun 2 3
  execn t_frame
  drop
  int.b 99
  ret
fun 1 1
  int.b 10
  int.b 20
  int.b 0
  exec
  execn t_frame
  drop
  ret
)"),
              ERR_OK);
    // The offset of the instruction after the boot function's exec.
    int back = vm.in()->functions[1] + 8 + 7;
    ASSERT_EQ(interpreterRun(vm.th()), ERR_OK);
    ASSERT_EQ(snapshots, 2);
    // Each slot is followed by a space, hence the trailing space in the expected strings.
    auto text = [](const std::vector<Value>& v) {
        std::string s;
        for (Value x : v) s += render(x) + " ";
        return s;
    };
    // The outermost frame (list; boot index, return to the code start, no
    // caller), then a b nil of the callee at t-2..t, its index, return offset
    // and caller's fp at t+1..t+3.
    EXPECT_EQ(text(frameSnapshot[0]), "nil 1 0 -1 10 20 nil 0 " + std::to_string(back) + " 3 ");
    // After its ret the result is at t-2, the new top.
    EXPECT_EQ(text(frameSnapshot[1]), "nil 1 0 -1 99 ");
    EXPECT_EQ(render(stackGet(vm.th(), 0)), "99");
    EXPECT_EQ(vm.th()->top, 0);
}

// A function with 45 arguments starts the code area with the byte of `ret`:
// the outermost call never looks at the code for a tail call.
TEST(Interpreter, OutermostCallIsNeverATailCall) {
    Vm vm;
    ASSERT_EQ(vm.load("fun 45 45\n rloc.b 44\n ret\nfun 1 1\n nil\n ret\n"), ERR_OK);
    // Confirms the premise of the test: the code area begins with 45, the first byte of function
    // 0's header.
    ASSERT_EQ(vm.in()->code[0], 45);
    Thread* th = vm.th();
    // Drops the loader's list and boot function (top + 1 slots) and leaves an empty stack.
    stackDrop(th, th->top + 1);
    // Arguments 1 to 45, then function index 0 on top, as an outermost call expects.
    for (int i = 1; i <= 45; i++) stackPush(th, valueFromInt(i));
    stackPush(th, valueFromInt(0));
    ASSERT_EQ(interpreterRun(th), ERR_OK);
    EXPECT_EQ(th->top, 0);
    // rloc.b 44 reads the last argument, 45, which replaces all 46 pushed slots.
    EXPECT_EQ(render(stackGet(th, 0)), "45");
}

// count(n, acc) calls itself a million times through the given ending.
struct TailRow {
    const char* name;
    const char* ending;   // after the recursive exec
    // Whether the ending is expected to act as a tail call. It also picks the depth, because a
    // non-tail row keeps a frame for every level.
    bool tail;
};

TEST(Interpreter, TailCallsRunInConstantStack) {
    const TailRow rows[] = {
        {"exec ret", "ret", true},
        {"exec nop nop ret", "nop;nop;ret", true},
        {"exec goto ret", "goto r;int.b 1;r:;ret", true},
        {"exec nop goto nop goto ret", "nop;goto r;nil;s:;ret;r:;nop;goto s", true},
        {"exec dup drop ret", "dup;drop;ret", false},
        {"exec goto to something else", "goto r;ret;r:;nop;nop;skip.b 0;ret", false},
    };
    for (const TailRow& row : rows) {
        SCOPED_TRACE(row.name);
        Vm vm;
        // While n is not 0, count calls itself by pushing n - 1, acc + 1 and function index 0, and
        // the row's ending follows the exec. The boot function calls count(N, 0), so the result is
        // N.
        std::string text = std::string("fun 2 2\n rloc.b 0\n else done\n rloc.b 0\n int.b 1\n sub\n rloc.b 1\n int.b 1\n"
                                       " add\n int.b 0\n exec\n") +
                           replaceAll(row.ending, ';', '\n') +
                           "\ndone:\n rloc.b 1\n ret\n"
                           "fun 1 1\n int " + (row.tail ? "1000000" : "20000") + "\n int.b 0\n int.b 0\n exec\n ret\n";
        ASSERT_EQ(vm.load(text), ERR_OK);
        Thread* th = vm.th();
        ASSERT_EQ(interpreterRun(th), ERR_OK);
        EXPECT_EQ(render(stackGet(th, 0)), row.tail ? "1000000" : "20000");
        EXPECT_EQ(th->top, 0);
        // A tail call reuses its frame, so a million levels leave the stack at its starting size.
        // Each kept frame holds 2 locals plus the index, return offset and caller fp, which is 5
        // slots, so 20000 levels need at least 100000 slots.
        if (row.tail) EXPECT_EQ(tableSize(th->stack), STACK_START_SLOTS) << "the stack grew";
        else EXPECT_GE(tableSize(th->stack), 20000 * 5) << "frames were not kept";
    }
}

TEST(Interpreter, DeepRecursionEndsWithOutOfMemory) {
    // Function 0 calls itself with n + 1 before it can add, so no call ever returns. Function 1 is
    // the identity, and function 2 is the boot function, which calls function 0 with 0.
    Vm vm;
    // f(n) = f(n + 1) + 0, without end; then the identity.
    ASSERT_EQ(vm.load("fun 1 1\n rloc.b 0\n int.b 1\n add\n int.b 0\n exec\n int.b 0\n add\n ret\n"
                      "fun 1 1\n rloc.b 0\n ret\n"
                      "fun 1 1\n int.b 0\n int.b 0\n exec\n ret\n"),
              ERR_OK);
    // Every cycle scans the whole stack; stepping the collector at every
    // instruction over a stack of millions of slots would take hours.
    vm.m->stress = 0;
    Thread* th = vm.th();
    // Growth stops at STACK_MAX_SLOTS and the run returns ERR_MEMORY, rather than the
    // stack-overflow flag being set.
    EXPECT_EQ(interpreterRun(th), ERR_MEMORY);
    EXPECT_STREQ(errorName(ERR_MEMORY), "Out of memory");
    EXPECT_EQ(vm.m->stackOverflow, 0);
    EXPECT_EQ(tableSize(th->stack), STACK_MAX_SLOTS);
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
    // The VM runs again once the stack is cut back.
    stackDrop(th, th->top + 1);
    // Argument 6, then function index 1 (the identity), which runs on the full-size stack and
    // returns 6.
    stackPush(th, valueFromInt(6));
    stackPush(th, valueFromInt(1));
    EXPECT_EQ(interpreterRun(th), ERR_OK);
    EXPECT_EQ(th->top, 0);
    EXPECT_EQ(render(stackGet(th, 0)), "6");
}

// ---------------------------------------------------------------- natives and nested runs

TEST(Interpreter, NativeAsTheOutermostFunction) {
    Vm vm;
    ASSERT_EQ(vm.load("link t_add\nfun 1 1\n nil\n ret\n"), ERR_OK);
    Thread* th = vm.th();
    // All rows share this Vm, so each row starts from this depth and is cut back to it afterwards.
    int depth = th->top;
    struct {
        const char* name;
        std::function<void()> push;
        const char* result;
    } rows[] = {
        {"native value",
         [&] {
             // Arguments 3 and 4, then ~0 = -1, the value of link index 0 (t_add), giving 7.
             stackPush(th, valueFromInt(3));
             stackPush(th, valueFromInt(4));
             stackPush(th, valueFromInt(~0));
         },
         "7"},
        {"closure of a native",
         [&] {
             // stackDeftab packs [~0 4] into a closure of t_add with 4 bound. The explicit 3 comes
             // first, so t_add gets 3 and 4.
             stackPush(th, valueFromInt(3));
             stackPush(th, valueFromInt(~0));
             stackPush(th, valueFromInt(4));
             stackDeftab(th, 2);
         },
         "7"},
        {"nil function",
         [&] {
             // A nil function is no call: both 3 and nil stay, as with exec of nil in the effect
             // table.
             stackPush(th, valueFromInt(3));
             stackPush(th, NIL);
         },
         "3 nil"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.push();
        ASSERT_EQ(interpreterRun(th), ERR_OK);
        int left = countItems(row.result);
        EXPECT_EQ(th->top, depth + left);
        EXPECT_EQ(renderTop(th, left), row.result);
        stackDrop(th, th->top - depth);
    }
}

TEST(Interpreter, ExitRequestedByANativeEndsTheRun) {
    // A division by zero follows each exit, and a t_count comes before it. If execution went on,
    // counted would rise and the run would return ERR_DIVISION with a log line.
    const char* rows[] = {
        "execn t_exit;execn t_count;int.b 1;int.b 0;div",
        // function 5 exits inside a nested run
        "int.b 5;int.b 1;execn t_nested;execn t_count;int.b 1;int.b 0;div",
    };
    for (const char* body : rows) {
        SCOPED_TRACE(body);
        Vm vm;
        // Function 5, added by programWith, exits and would then call t_count. The second row
        // reaches it through t_nested with the argument 1.
        ASSERT_EQ(vm.load(programWith("fun 1 1\n execn t_exit\n execn t_count\n ret\n", body) + "ret\n"), ERR_OK);
        vm.clearLog();
        // An exit is not an error: the run returns ERR_OK with the exit state set to 1.
        EXPECT_EQ(interpreterRun(vm.th()), ERR_OK);
        EXPECT_EQ(vm.m->exitState, 1);
        EXPECT_EQ(counted, 0) << "an instruction ran after the exit";
        EXPECT_EQ(vm.log(), "");
    }
}

// Function 5 runs inc on its argument through t_nested, so 30 becomes 31. The boot function keeps
// 11 in local 2 and adds it afterwards, 31 + 11 = 42, which needs local 2 intact across both
// nested runs.
TEST(Interpreter, NestedRunsKeepTheOuterFrames) {
    Vm vm;
    // The callback calls back into a nested run itself, then the outer
    // function goes on with its locals.
    ASSERT_EQ(vm.load(programWith("fun 1 1\n int.b 3\n rloc.b 0\n execn t_nested\n ret\n",
                                  "int.b 11;sloc.b 2;int.b 5;int.b 30;execn t_nested;rloc.b 2;add;ret")),
              ERR_OK);
    EXPECT_EQ(interpreterRun(vm.th()), ERR_OK);
    EXPECT_EQ(render(stackGet(vm.th(), 0)), "42");
    EXPECT_EQ(vm.th()->top, 0);
}

// ---------------------------------------------------------------- collector pacing

TEST(Interpreter, CollectorStepEveryPeriodInstructions) {
    // The rows fit work = period × floor((N - 1) / period), with N = 7 × iterations + 7
    // instructions. Period 10 over 77 instructions gives 7 steps, 70. Period 1 gives 76. Period
    // 1000 over 707 instructions gives none.
    struct {
        int period;
        int iterations;
        int64_t work;
    } rows[] = {
        // 7 instructions per iteration, 7 more around: steps before instructions
        // period + 1, 2 period + 1, ...
        {10, 10, 70},
        {10, 100, 700},
        {1, 10, 76},
        {1000, 100, 0},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.period);
        Vm vm;
        Memory* m = vm.m;
        // Counts local 1 down from iterations to 0, at 7 instructions a round, then returns nil.
        std::string text = "fun 1 2\n int " + std::to_string(row.iterations) +
                           "\n sloc.b 1\nl:\n rloc.b 1\n else e\n rloc.b 1\n int.b 1\n sub\n sloc.b 1\n goto l\n"
                           "e:\n nil\n ret\n";
        ASSERT_EQ(vm.load(text), ERR_OK);
        // A heap large enough that no cycle ends during the run.
        Thread* th = vm.th();
        // A 3000-slot table of 3000 one-slot tables, kept on the stack, makes the heap large
        // enough that no cycle finishes during the run.
        stackPushmalloc(th, 3000, BlockKind::Table);
        for (int i = 0; i < 3000; i++) {
            Block* b = memoryMalloc(m, 1, BlockKind::Table);
            memorySet(m, valueToBlock(stackGet(th, 0)), i, valueFromBlock(b));
        }
        // The table was pushed above the boot function. Swapping the two keeps the table reachable
        // and puts the boot function back on top, where interpreterRun takes it.
        Value big = stackPull(th);
        Value boot = stackPull(th);
        stackPush(th, big);
        stackPush(th, boot);
        // A full collection leaves the collector at the start of a fresh cycle, in GC_MARK with no
        // work done, so work counts only steps taken during the run.
        memoryFullGC(m);
        ASSERT_EQ(m->gcState, GC_MARK);
        ASSERT_EQ(m->work, 0);
        // With stress off, only period paces the steps.
        m->stress = 0;
        m->period = row.period;
        ASSERT_EQ(interpreterRun(th), ERR_OK);
        EXPECT_EQ(m->work, row.work);
        EXPECT_EQ(m->gcState, GC_MARK);
    }
}

// ---------------------------------------------------------------- loader

const char* kSmall = R"(
globals 1
link t_add
string "s"
fun 1 1
  int.b 1
  ret
fun 1 1
  rloc.b 0
  int.b 0
  exec
  ret
)";
// What loading kSmall logs with no arguments: each link with its index, the counts of each list,
// then argc.
const char* kSmallLog = "link t_add (0)\nload 1 globals\nload 1 links\nload 1 strings\nload 2 functions\nargc=0\n";

std::vector<unsigned char> bytesOf(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }
// Writes x little-endian over four existing bytes, so v must already reach at + 4.
void put32(std::vector<unsigned char>& v, size_t at, int32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (unsigned char)((uint32_t)x >> (8 * i));
}
std::vector<unsigned char> header(int32_t magic, int32_t version) {
    std::vector<unsigned char> v(8);
    put32(v, 0, magic);
    put32(v, 4, version);
    return v;
}
std::vector<unsigned char> concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The image's compressed stream alone, made with Mzip, with no header or trailer around it.
std::vector<unsigned char> zipped(const std::vector<unsigned char>& data) {
    ByteBuffer* b = bufferCreate();
    Mzip(reinterpret_cast<const char*>(data.data()), (int64_t)data.size(), b);
    std::vector<unsigned char> out(bufferGetstart(b), bufferGetstart(b) + bufferGetsize(b));
    bufferDelete(b);
    return out;
}

// Writes the bytes to a new file under /tmp and removes it when the object goes out of scope. If
// mkstemp fails, path keeps the template and nothing is written.
struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<unsigned char>& bytes) {
        char name[] = "/tmp/zlk-prog-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
            close(fd);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(Loader, ProgramFiles) {
    const std::vector<unsigned char> image = assemble(kSmall);
    // zlkPack wraps the image in the header, the compressed stream and what follows it, giving a
    // file the loader accepts.
    const std::vector<unsigned char> good = zlkPack(image);
    const int32_t MAGIC = 0x004B4C5A;
    std::vector<unsigned char> cut = good;
    cut.resize(cut.size() - 3);
    std::vector<unsigned char> damaged = good;
    // Flips bits at offsets 10 and 11, past the 8-byte header and inside the compressed stream.
    damaged[10] ^= 0xFF;
    damaged[11] ^= 0x55;
    // A correct header and stream with nothing after them, so the trailing magic is absent.
    const std::vector<unsigned char> wrongTrailer = concat(header(MAGIC, 256), zipped(image));
    const std::vector<unsigned char> tiny = concat(header(MAGIC, 256), zipped(bytesOf("ZL")));
    std::vector<unsigned char> badMagic = good;
    badMagic[0] = 'z';
    std::vector<unsigned char> badVersion = good;
    put32(badVersion, 4, 257);
    // Fewer bytes than the header. Like the empty file, this is reported as a file that cannot be
    // opened, not as a bad format.
    std::vector<unsigned char> seven(good.begin(), good.begin() + 7);

    struct {
        const char* name;
        std::vector<unsigned char> bytes;
        int code;
        const char* message;   // %s is the file name
    } rows[] = {
        {"good", good, ERR_OK, kSmallLog},
        {"empty", {}, ERR_FILE, "Interpreter : cannot open binary file '%s'\n"},
        {"seven bytes", seven, ERR_FILE, "Interpreter : cannot open binary file '%s'\n"},
        {"header alone", header(MAGIC, 256), ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"bad magic", badMagic, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"version 257", badVersion, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"truncated", cut, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"damaged stream", damaged, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"no trailing magic", wrongTrailer, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"shorter than the magic", tiny, ERR_FILE, "Interpreter : bad binary format '%s'\n"},
        {"garbage", bytesOf("not a program at all, just text"), ERR_FILE, "Interpreter : bad binary format '%s'\n"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Vm vm;
        TempFile file(row.bytes);
        EXPECT_EQ(interpreterLoad(vm.in(), file.path.c_str(), -1), row.code);
        char expect[512];
        std::snprintf(expect, sizeof expect, row.message, file.path.c_str());
        EXPECT_EQ(vm.log(), expect);
        // Failing to read a program file opens the log to every level.
        EXPECT_EQ(termGetmask(vm.term), row.code ? LOG_ALL : (LOG_SYSTEM | LOG_USER));
        if (row.code == ERR_OK) {
            EXPECT_EQ(interpreterRun(vm.th()), ERR_OK);
            // The boot function passes its argument list to function 0, which returns 1.
            EXPECT_EQ(render(stackGet(vm.th(), 0)), "1");
        }
    }
}

TEST(Loader, MissingFile) {
    Vm vm;
    EXPECT_EQ(interpreterLoad(vm.in(), "/nonexistent-zlk-dir/prog.zko", -1), ERR_FILE);
    EXPECT_EQ(vm.log(), "Interpreter : cannot open binary file '/nonexistent-zlk-dir/prog.zko'\n");
    EXPECT_EQ(termGetmask(vm.term), LOG_ALL);
}

TEST(Loader, MissingLinkKeepsTheMask) {
    Vm vm;
    TempFile file(zlkPack(assemble("link t_add\nlink nope\nfun 1 1\n nil\n ret\n")));
    EXPECT_EQ(interpreterLoad(vm.in(), file.path.c_str(), -1), ERR_LINK);
    EXPECT_EQ(vm.log(), "link t_add (0)\nlink nope (1)\nInterpreter : cannot link with 'nope'\n");
    // A missing link leaves the log mask alone, unlike the file and format failures.
    EXPECT_EQ(termGetmask(vm.term), LOG_SYSTEM | LOG_USER);
}

TEST(Loader, ArgumentsArriveAsAListInOrder) {
    Vm vm;
    for (const char* a : {"one", "two", "three"}) interpreterArgv(vm.in(), a);
    ASSERT_EQ(vm.load("fun 1 1\n rloc.b 0\n ret\n"), ERR_OK);
    EXPECT_NE(vm.log().find("argc=3\n"), std::string::npos);
    ASSERT_EQ(interpreterRun(vm.th()), ERR_OK);
    EXPECT_EQ(vm.th()->top, 0);
    // A chain of [head tail] pairs ending in nil, in the order the arguments were added.
    EXPECT_EQ(render(stackGet(vm.th(), 0)), "[\"one\" [\"two\" [\"three\" nil]]]");
}

TEST(Loader, RegistrationOrderAndLookup) {
    Vm vm;
    // A later registration of the same name is found first; rows with a
    // negative code are skipped.
    const char* names[] = {"t_add", "t_const"};
    const intptr_t values[] = {nativeValue(nCount), nativeValue(3)};
    const int codes[] = {0, NATIVE_CONST};
    interpreterAddNative(vm.in(), 2, names, values, codes, nullptr);
    Native* n = interpreterFindNative(vm.in(), "t_add");
    ASSERT_NE(n, nullptr);
    // The newer t_add (nCount) hides the nAdd registered by the Vm constructor.
    EXPECT_EQ(n->fn, &nCount);
    EXPECT_EQ(interpreterFindNative(vm.in(), "t_const"), nullptr);
    EXPECT_EQ(nameHash(""), 0);
    EXPECT_EQ(nameHash("a"), 97);
    // The second byte counts double: 97 + 2 × 98 = 293, and 293 & 255 = 37.
    EXPECT_EQ(nameHash("ab"), (97 + 196) & 255);
    EXPECT_EQ(nameHash("abcdefghi"), 109);   // shifts wrap after 8 bytes and carry bits fold back
}

// Images that must be refused at load, never run.
TEST(Loader, CraftedImagesAreRefused) {
    // A minimal accepted image: one global, one link, one string and one function. The offsets
    // below point into it for the rows that patch bytes.
    const std::string good = "globals 1\nlink t_add\nstring \"s\"\nfun 1 2\n nil\n ret\n";
    // Offsets of the lists in the image of `good`.
    const size_t linksAt = 4, stringsAt = linksAt + 7, tableAt = stringsAt + 5 + 4;
    struct Row {
        const char* name;
        std::string text;
        std::function<void(std::vector<unsigned char>&)> change;
        int code;
    };
    auto none = [](std::vector<unsigned char>&) {};
    const Row rows[] = {
        {"good", good, none, ERR_OK},
        {"illegal bytes are accepted", "fun 1 1\n nil\n ret\n bytes 0x80 67 0xFF\n", none, ERR_OK},
        {"jump to an illegal byte is accepted", "fun 1 1\n goto x\n ret\nx:\n bytes 0x99\n", none, ERR_OK},
        {"empty", "", [](auto& v) { v.clear(); }, ERR_FILE},
        {"three bytes", good, [](auto& v) { v.resize(3); }, ERR_FILE},
        {"negative globals", good, [](auto& v) { put32(v, 0, -1); }, ERR_FILE},
        {"absurd globals", good, [](auto& v) { put32(v, 0, 1 << 30); }, ERR_FILE},
        {"link name without its end", good, [&](auto& v) { v.resize(linksAt + 3); }, ERR_FILE},
        {"string longer than the image", good, [&](auto& v) { put32(v, stringsAt, 1000); }, ERR_FILE},
        {"function table without its end", good, [&](auto& v) { v.resize(tableAt + 4); }, ERR_FILE},
        {"no function", good, [&](auto& v) { put32(v, tableAt, -1); }, ERR_FILE},
        {"function past the code", good, [&](auto& v) { put32(v, tableAt, 1000); }, ERR_FILE},
        {"function header cut", good, [&](auto& v) { put32(v, tableAt, 6); }, ERR_FILE},
        {"negative nargs", "fun -1 1\n ret\n", none, ERR_FILE},
        {"nlocals below nargs", "fun 2 1\n ret\n", none, ERR_FILE},
        {"absurd nlocals", "fun 1 100000000\n ret\n", none, ERR_FILE},
        {"jump past the function", "fun 1 1\n goto 9\n ret\nfun 1 1\n ret\n", none, ERR_FILE},
        {"jump into the header", "fun 1 1\n goto -3\n ret\n", none, ERR_FILE},
        {"jump into an operand", "fun 1 1\n int 5\n else -3\n ret\n", none, ERR_FILE},
        {"operand across the function end", "fun 1 1\n bytes 26 1 2\nfun 1 1\n ret\n", none, ERR_FILE},
        {"operand across the code end", "fun 1 1\n ret\n bytes 26 1 2\n", none, ERR_FILE},
        {"rloc.b past the locals", "fun 1 1\n rloc.b 1\n ret\n", none, ERR_FILE},
        {"sloc.b past the locals", "fun 1 2\n nil\n sloc.b 2\n ret\n", none, ERR_FILE},
        {"rglob.b past the globals", "globals 2\nfun 1 1\n rglob.b 2\n ret\n", none, ERR_FILE},
        {"sglob.b without globals", "fun 1 1\n nil\n sglob.b 0\n ret\n", none, ERR_FILE},
        {"string.b past the strings", "string \"a\"\nfun 1 1\n string.b 1\n ret\n", none, ERR_FILE},
        {"execn past the links", "link t_add\nfun 1 1\n execn 1\n ret\n", none, ERR_FILE},
        {"execn -1", "link t_add\nfun 1 1\n execn -1\n ret\n", none, ERR_FILE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vm vm;
        std::vector<unsigned char> image;
        // An empty text skips the assembler, so the "empty" row hands the loader zero bytes.
        if (!row.text.empty()) image = assemble(row.text);
        row.change(image);
        EXPECT_EQ(vm.loadImage(image), row.code);
        // Every refusal is logged as a bad binary format and widens the log mask to every level.
        if (row.code) {
            EXPECT_NE(vm.log().find("Interpreter : bad binary format '"), std::string::npos) << vm.log();
            EXPECT_EQ(termGetmask(vm.term), LOG_ALL);
        } else {
            // Accepted images with illegal bytes fail at run time, not before.
            int k = interpreterRun(vm.th());
            // In one row the illegal bytes sit after ret and are never reached, so the run can
            // finish normally. A jump onto one gives ERR_OPERAND.
            EXPECT_TRUE(k == ERR_OK || k == ERR_OPERAND) << k;
        }
    }
}

}  // namespace
