// The compiler at C level: native rows of every kind, the operand rule and
// the code the emitters write, links and string constants in the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"
#include "compiler.h"
#include "compiler_type.h"
#include "opcodes.h"
#include "restricted_child.h"
#include "temp_dir.h"
#include "vm_fixture.h"

namespace {

// A native table of every row kind: the type Thing with two fields, the sum
// Opt with a constructor with and without argument, and three constants.
const char* rowNames[] = {nullptr, "tx", "ty", nullptr, "Nothing", "Just", "K7", "KNIL", "KBIG", "twice"};
// Each row's value depends on its kind: a type row gives its field or constructor count (Thing has
// tx and ty, Opt has Nothing and Just), a field or constructor row gives its index, and a constant
// gives its value. KNIL's value is the raw NIL. The last slot stays 0 here and is filled with
// nTwice in SetUp.
const intptr_t rowValues[] = {nativeValue(2), nativeValue(0), nativeValue(1), nativeValue(2), nativeValue(0),
                              nativeValue(1), nativeValue(7), intptr_t(NIL),  nativeValue(1000), 0};
const int rowCodes[] = {NATIVE_TYPE, NATIVE_FIELD, NATIVE_FIELD, NATIVE_TYPE, NATIVE_CONS0,
                        NATIVE_CONS, NATIVE_CONST, NATIVE_CONST, NATIVE_CONST, 1};
const char* rowTypes[] = {"Thing", "fun[Thing]I", "fun[Thing]S", "Opt", "Opt", "fun[I]Opt", "I", "I", "I", "fun[I]I"};

// Doubles argument 0 and hands the result to stackResult with a count of 1, so "twice 21" prints
// 42 in the first test.
int nTwice(Thread* th, void*) { return stackResult(th, 1, valueFromInt(valueToInt(stackGet(th, 0)) * 2)); }

struct Compiler : ::testing::Test {
    TestVm vm;
    CompilerState* c = nullptr;

    // The fixture's compiler is reset with compilerInit, then the ten rows are registered, so
    // every test starts from the same native table.
    void SetUp() override {
        c = vm.m->compiler;
        c->noSource = 0;
        ASSERT_EQ(compilerInit(c), 0);
        intptr_t values[10];
        std::memcpy(values, rowValues, sizeof values);
        values[9] = nativeValue(nTwice);
        ASSERT_EQ(memoryAddNative(vm.m, 10, rowNames, values, rowCodes, rowTypes, nullptr), 0);
        // Clears the registration messages, so each test's log checks see only its own compile.
        vm.clearLog();
    }
    int compile(const char* source) { return compilerLoadData(c, source); }
    // The instructions of function n, as "name operand" lines.
    std::vector<std::string> code(int n) {
        const unsigned char* table = reinterpret_cast<unsigned char*>(bufferGetstart(c->functions));
        int count = bufferGetsize(c->functions) / 4;
        int begin = getInt(table + 4 * n) + 8;
        int end = n + 1 < count ? getInt(table + 4 * (n + 1)) : bufferGetsize(c->code);
        const unsigned char* p = reinterpret_cast<unsigned char*>(bufferGetstart(c->code));
        std::vector<std::string> out;
        for (int pc = begin; pc < end;) {
            int op = p[pc];
            std::string s = opcodeTable[op].name;
            Operand kind = opcodeTable[op].operand;
            if (kind == Operand::Byte) s += " " + std::to_string(p[pc + 1]);
            if (kind != Operand::None && kind != Operand::Byte) s += " " + std::to_string(getInt(p + pc + 1));
            out.push_back(s);
            pc += 1 + operandSize(kind);
        }
        return out;
    }
    // Builds, runs, and gives the user output.
    std::string run() {
        EXPECT_EQ(compilerBuild(c), 0) << vm.logText();
        vm.clearLog();
        // With the mask set to LOG_USER, only the program's own echo output reaches the returned
        // text.
        termSetmask(vm.term, LOG_USER);
        EXPECT_EQ(interpreterRun(vm.th()), 0);
        return vm.logText();
    }
};

using Code = std::vector<std::string>;

TEST_F(Compiler, NativeRowsOfEveryKind) {
    ASSERT_EQ(compile("fun show t = Iecholn t.tx; Secholn t.ty;;\n"
                      "fun opt o = match o with (Just n -> n) | (Nothing -> -1);;\n"
                      "fun main = show [tx: K7 ty: \"s\"]; Iecholn (opt Just 4) + (opt Nothing);\n"
                      "  Iecholn KNIL == nil; Iecholn KBIG; Iecholn twice 21; 0;;"),
              0)
        << vm.logText();
    EXPECT_NE(vm.logText().find("Compiler (0): show : fun [Thing] S"), std::string::npos) << vm.logText();
    // Traced: show prints 7 and s. Then (opt Just 4) + (opt Nothing) is 4 + -1 = 3. KNIL == nil
    // gives 1, KBIG gives 1000 and twice 21 gives 42.
    EXPECT_EQ(run(), "7\ns\n3\n1\n1000\n42\n");
}

TEST_F(Compiler, NativeConstantsCompileToTheirValues) {
    ASSERT_EQ(compile("fun a = K7;;\nfun b = KNIL;;\nfun c = KBIG;;\nfun main = 0;;"), 0) << vm.logText();
    // K7 fits a byte, so it takes int.b, while 1000 needs the word form int. The NIL constant
    // compiles to the nil instruction.
    EXPECT_EQ(code(0), (Code{"int.b 7", "ret"}));
    EXPECT_EQ(code(1), (Code{"nil", "ret"}));
    EXPECT_EQ(code(2), (Code{"int 1000", "ret"}));
}

TEST_F(Compiler, BadNativeRowsStopTheRegistration) {
    const char* names[] = {"ok", "bad"};
    const intptr_t values[] = {nativeValue(1), nativeValue(2)};
    const int codes[] = {NATIVE_CONST, 0};
    const char* types[] = {"I", "fun["};
    // The second row's type "fun[" fails to parse, so ERR_SYNTAX is returned and the failing
    // native is named in the log.
    EXPECT_EQ(compilerAddNative(c, 2, names, values, codes, types, nullptr), ERR_SYNTAX);
    EXPECT_NE(vm.logText().find("Compiler : error in compiling type 'fun[' of native 'bad'\n"), std::string::npos);
    const char* types2[] = {"S", "fun[]I"};
    const int codes2[] = {NATIVE_CONST, 0};
    // Both types now parse, but a constant row of type S is refused, again with ERR_SYNTAX.
    EXPECT_EQ(compilerAddNative(c, 2, names, values, codes2, types2, nullptr), ERR_SYNTAX);
    EXPECT_NE(vm.logText().find("Compiler : native constant ok should not be of type 'S'\n"), std::string::npos);
}

TEST_F(Compiler, ALaterNativeHidesAnEarlierOne) {
    const char* names[] = {"K7"};
    const intptr_t values[] = {nativeValue(8)};
    const int codes[] = {NATIVE_CONST};
    const char* types[] = {"I"};
    // This registers K7 a second time with value 8, and the compiled code uses the newer value.
    ASSERT_EQ(compilerAddNative(c, 1, names, values, codes, types, nullptr), 0);
    ASSERT_EQ(compile("fun main = K7;;"), 0);
    EXPECT_EQ(code(0), (Code{"int.b 8", "ret"}));
}

TEST_F(Compiler, OneLinkPerNativeUsed) {
    std::string body = "fun main = ";
    for (int i = 0; i < 10; i++) body += "twice ";
    body += "1; strlen \"a\";;";
    ASSERT_EQ(compile(body.c_str()), 0) << vm.logText();
    // Ten calls to twice still give a single link. Names are stored NUL-terminated in the order of
    // first use, and strlen comes from natives the VM already holds.
    EXPECT_EQ(std::string(bufferGetstart(c->links), bufferGetsize(c->links)), std::string("twice\0strlen\0", 13));
    EXPECT_EQ(c->linkCount, 2);
}

TEST_F(Compiler, EveryStringLiteralIsItsOwnConstantAndGlobal) {
    ASSERT_EQ(compile("var v = \"a\";;\nfun main = Secholn \"b\"; Secholn \"b\"; Secholn v; 0;;"), 0);
    // The two equal "b" literals still count as separate constants, making three with "a".
    EXPECT_EQ(c->stringCount, 3);
    EXPECT_EQ(c->globalCount, 3);   // v, and one global per literal outside initialisers
    // The two "b" literals read globals 1 and 2, and v is global 0.
    EXPECT_EQ(code(0), (Code{"rglob.b 1", "execn 0", "drop", "rglob.b 2", "execn 0", "drop", "rglob.b 0",
                             "execn 0", "drop", "int.b 0", "ret"}));
    EXPECT_EQ(run(), "b\nb\na\n");
}

TEST_F(Compiler, OperandsPastAByteUseTheWordForm) {
    // 300 arguments: the last is read with int 299 and rloc; a return at
    // depth 300 skips with int 300 and skip; a tuple of 300 is int 300 dftab.
    std::string args, call, tuple;
    for (int i = 0; i < 300; i++) {
        args += " a" + std::to_string(i);
        call += " " + std::to_string(i);
        tuple += " 1";
    }
    // f takes 300 arguments and returns its last, so f 0..299 yields 299. g returns 5 through its
    // return, which makes 304.
    std::string source = "fun f" + args + " = a299;;\nfun g = let [" + tuple + " (return 5)] -> _ in 0;;\nfun h = [" + tuple +
                         "];;\nfun main = Iecholn (f" + call + ") + g; 0;;";
    ASSERT_EQ(compile(source.c_str()), 0) << vm.logText().substr(0, 2000);
    EXPECT_EQ(code(0), (Code{"int 299", "rloc", "ret"}));
    Code g = code(1);
    ASSERT_GE(g.size(), 9u);
    EXPECT_EQ(Code(g.end() - 9, g.end()),
              (Code{"int.b 5", "int 300", "skip", "ret", "int 301", "dftab", "drop", "int.b 0", "ret"}));
    Code h = code(2);
    EXPECT_EQ(Code(h.end() - 3, h.end()), (Code{"int 300", "dftab", "ret"}));
    EXPECT_EQ(run(), "304\n");
}

TEST_F(Compiler, IntegerLiterals) {
    ASSERT_EQ(compile("fun main = [017 09 0x 0xff 300 (-7) 'a' 'ab' 255 256];;"), 0);
    // Traced: 017 is octal 15, 09 and 0x both give 0, and 0xff gives 255. -7 and values above 255
    // take the word form. 'a' and 'ab' both give 97, the first character's code.
    EXPECT_EQ(code(0), (Code{"int.b 15", "int.b 0", "int.b 0", "int.b 255", "int 300", "int -7", "int.b 97",
                             "int.b 97", "int.b 255", "int 256", "dftab.b 10", "ret"}));
}

TEST_F(Compiler, ShortCircuitAndConditionalCode) {
    ASSERT_EQ(compile("fun f a b = a || b;;\nfun g a = a ? 1;;\nfun main = 0;;"), 0);
    // a is duplicated and tested through non. When a holds, the jump leaves the copy as the
    // result; otherwise the copy is dropped and b is loaded.
    EXPECT_EQ(code(0), (Code{"rloc.b 0", "dup", "non", "else 7", "drop", "rloc.b 1", "ret"}));
    // When a fails, the jump lands on nil; otherwise 1 is pushed and goto skips the nil.
    EXPECT_EQ(code(1), (Code{"rloc.b 0", "else 11", "int.b 1", "goto 5", "nil", "ret"}));
}

TEST_F(Compiler, ClosuresCaptureTheNamesInScopeNewestFirst) {
    ASSERT_EQ(compile("fun f a b = let a + b -> c in fun x = x + a;;\nfun main = 0;;"), 0) << vm.logText();
    Code f = code(0);
    // The closure tuple holds the function index 1, then c, b and a taken from locals 2, 1 and 0.
    EXPECT_EQ(Code(f.end() - 6, f.end()), (Code{"int.b 1", "rloc.b 2", "rloc.b 1", "rloc.b 0", "dftab.b 4", "ret"}));
    // The fun expression: x, then c, b, a as further arguments.
    EXPECT_EQ(code(1), (Code{"rloc.b 0", "rloc.b 3", "add", "ret"}));
    const unsigned char* table = reinterpret_cast<unsigned char*>(bufferGetstart(c->functions));
    const unsigned char* header = reinterpret_cast<unsigned char*>(bufferGetstart(c->code)) + getInt(table + 4);
    // Both header words of function 1 are 4: the argument x plus three captured names.
    EXPECT_EQ(getInt(header), 4);
    EXPECT_EQ(getInt(header + 4), 4);
}

TEST_F(Compiler, InnerNamesHideOuterOnesInsideFunExpressions) {
    ASSERT_EQ(compile("fun main = let 1 -> x in let 2 -> x in let 3 -> y in\n"
                      "  (Iecholn call (fun = x) []; Iecholn call (fun y = y) [4]; 0);;"),
              0)
        << vm.logText();
    // The first closure sees the inner x = 2. In the second, the parameter y hides the outer y = 3
    // and receives 4.
    EXPECT_EQ(run(), "2\n4\n");
}

// The program file is not written over a file that holds something else, and
// the refusal is said even where the log mask would hide compiler messages
// (no run from the command line lowers it before the build; a host that
// drives the compiler may).
TEST_F(Compiler, ADataFileIsNotWrittenOverWhateverTheLogMask) {
    TempDir dir;
    dir.write("data.zko", "precious data\n");
    ASSERT_EQ(compile("fun main = Secholn \"ran\"; 0;;"), 0) << vm.logText();
    std::string path = dir.path + "data.zko";
    // Names the existing data file as the program output, so the build that follows must refuse
    // it.
    ASSERT_EQ(compilerBinary(c, path.c_str()), 0);
    vm.clearLog();
    termSetmask(vm.term, LOG_USER);
    // The build fails with ERR_FILE, the refusal still reaches the LOG_USER-only log, and the
    // file's bytes stay unchanged.
    EXPECT_EQ(compilerBuild(c), ERR_FILE);
    EXPECT_EQ(vm.logText(), "Compiler : error : '" + path + "' is not a program file; not overwritten\n");
    EXPECT_EQ(dir.read("data.zko"), "precious data\n");
}

}  // namespace
