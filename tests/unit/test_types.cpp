// Types: the text form, printing, instantiation, weakening, unification with
// its undo and messages, the prototype check, and every native type text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_data.h"
#include "buffer.h"
#include "compiler_type.h"
#include "parser.h"
#include "vm_fixture.h"

namespace {


struct Types : ::testing::Test {
    TestVm vm;
    CompilerState* c = nullptr;
    Label* env = nullptr;   // u0..u3 and w0..w1, shared by every text read with T

    void SetUp() override {
        c = vm.m->compiler;
        ASSERT_EQ(compilerInitTypes(c), 0);
        freshEnv();
        vm.clearLog();
    }
    void freshEnv() {
        env = nullptr;
        for (const char* n : {"u0", "u1", "u2", "u3"}) env = compilerAddLabel(c, env, n, 0, compilerCreateType(c, TYPE_U));
        for (const char* n : {"w0", "w1"}) env = compilerAddLabel(c, env, n, 0, compilerCreateType(c, TYPE_W));
    }
    Type* var(const char* name) { return compilerSearchLabelByName(env, name)->type; }
    // A type text whose u0..u3, w0, w1 are the shared variables of env.
    Type* T(const char* text) {
        // Parses with flag 0, which admits u-variables, and with env as the labels, so the same
        // name in two separate T calls resolves to the same Type object; this is how one case
        // links its two texts. EXPECT rather than ASSERT lets the case go on and report its other
        // checks, with nullptr returned.
        ParserState* p = parserFromData(vm.term, text);
        Type* t = compilerParseTypeDef(c, p, 0, env);
        parserDelete(p);
        EXPECT_NE(t, nullptr) << text << ": " << vm.logText();
        return t;
    }
    // The string is built from exactly bufferGetsize bytes, so the result does not depend on the
    // printer writing a terminator.
    std::string show(Type* t) {
        ByteBuffer* b = bufferCreate();
        compilerPrintTypeBuffer(c, t, b);
        std::string s(bufferGetstart(b), bufferGetsize(b));
        bufferDelete(b);
        return s;
    }
    // Returns the messages and clears them, so each check sees only what was logged since the
    // previous call. A bare log() call discards output that the test does not check.
    std::string log() {
        std::string s = vm.logText();
        vm.clearLog();
        return s;
    }
};

// ---------------------------------------------------------------- text form

TEST_F(Types, ParseAndPrint) {
    // Pair is declared with two parameters so that Pair(...) texts parse. The error cases show
    // that exactly two arguments inside parentheses are required.
    Type* pair = compilerCreateBasicType(c, "Pair", 2);
    ASSERT_NE(pair, nullptr);
    // From the cases: a u-name is scoped to the fun whose argument first names it. It is refused
    // outside that fun, so the two u0 in [fun[u0]u0 fun[u0]u0] are different variables. Names
    // print renumbered in order of first appearance, so u100 prints as u1. Each _ and each bare w
    // makes a fresh weak variable. Text after a complete type is left unread.
    const struct {
        const char* text;
        const char* printed;   // NULL: refused with the message
        const char* log;
    } cases[] = {
        {"I", "I", ""},
        {"fun[I S]I", "fun [I S] I", ""},
        {"fun[]I", "fun [] I", ""},
        {"list [S S]", "list [S S]", ""},
        {"tab list F", "tab list F", ""},
        {"fun[u0 u0]u0", "fun [u0 u0] u0", ""},
        {"fun[u0 list u0]list u0", "fun [u0 list u0] list u0", ""},
        {"fun[fun u0 u1 u0]u1", "fun [fun u0 u1 u0] u1", ""},
        {"fun[fun[u0]u100 u0]fun[]u100", "fun [fun [u0] u1 u0] fun [] u1", ""},
        {"fun[I]fun[u0]u0", "fun [I] fun [u0] u0", ""},
        {"fun[u0]fun[u1]u0", "fun [u0] fun [u1] u0", ""},
        {"[fun[u0]u0 fun[u0]u0]", "[fun [u0] u0 fun [u1] u1]", ""},
        {"[w1 w1 _ w0 w]", "[w0 w0 w1 w2 w3]", ""},
        {"fun[w0]w0", "fun [w0] w0", ""},
        {"fun[w0]I", "fun [w0] I", ""},
        {"Pair(I list S)", "Pair(I list S)", ""},
        {"fun[Pair(u0 u0)]u0", "fun [Pair(u0 u0)] u0", ""},
        {"fun[I /* a [ comment */ S]I // more\n", "fun [I S] I", ""},
        {"fun[I]I extra", "fun [I] I", ""},
        {"u0", nullptr, "Compiler : cannot accept linked variable u0 here\n"},
        {"list u0", nullptr, "Compiler : cannot accept linked variable u0 here\n"},
        {"fun[u0]u1", nullptr, "Compiler : cannot accept linked variable u1 here\n"},
        {"[fun[u0]u0 u0]", nullptr, "Compiler : cannot accept linked variable u0 here\n"},
        {"fun[w0]fun[I]u0", nullptr, "Compiler : cannot accept linked variable u0 here\n"},
        {"Foo", nullptr, "Compiler : unknown type Foo\n"},
        {"fun[I", nullptr, "Compiler : uncomplete type reaches EOF\n"},
        {"", nullptr, "Compiler : uncomplete type reaches EOF\n"},
        {"[I S", nullptr, "Compiler : uncomplete type reaches EOF\n"},
        {"fun[I]-", nullptr, "Compiler : unknown token -\n"},
        {"12", nullptr, "Compiler : unknown token 12\n"},
        {"Pair I", nullptr, "Parser : '(' expected (found 'I')\n"},
        {"Pair(I S I)", nullptr, "Parser : ')' expected (found 'I')\n"},
        {"Pair(I S", nullptr, "Parser : ')' expected (found EOF)\n"},
        {"Pair(I)", nullptr, "Compiler : unknown token )\n"},
        {"\"I", nullptr, "uncomplete string reaches EOF\nCompiler : uncomplete type reaches EOF\n"},
    };
    // The stack top is recorded before each case and compared afterwards, so a successful parse
    // and every refusal must both leave the type stack as they found it.
    for (auto& k : cases) {
        int top = c->typeStackTop;
        Type* t = compilerParseType(c, k.text, 0);
        if (k.printed) {
            ASSERT_NE(t, nullptr) << k.text << ": " << vm.logText();
            EXPECT_EQ(show(t), k.printed) << k.text;
        } else {
            EXPECT_EQ(t, nullptr) << k.text;
        }
        EXPECT_EQ(log(), k.log) << k.text;
        EXPECT_EQ(c->typeStackTop, top) << k.text;
    }
}

TEST_F(Types, VariablesAndRefusal) {
    // A name repeated within one text is a single Type node: both arguments and the result are the
    // same pointer.
    Type* t = compilerParseType(c, "fun[u0 u0]u0", 0);
    ASSERT_NE(t, nullptr);
    Type* arg = t->children[0];
    EXPECT_EQ(arg->kind, TYPE_TUPLE);
    EXPECT_EQ(arg->children[0], arg->children[1]);
    EXPECT_EQ(arg->children[0], t->children[1]);
    EXPECT_EQ(arg->children[0]->kind, TYPE_U);

    // An empty argument list is still a tuple node with n == 0, not a null child.
    t = compilerParseType(c, "fun[]I", 0);
    EXPECT_EQ(t->children[0]->kind, TYPE_TUPLE);
    EXPECT_EQ(t->children[0]->n, 0);

    // Flag 1 refuses any fresh u-variable with a message, but still accepts w-variables and _,
    // which print renumbered.
    EXPECT_EQ(compilerParseType(c, "fun[u0]u0", 1), nullptr);
    EXPECT_EQ(log(), "Compiler : polymorphism (u0) not accepted here\n");
    t = compilerParseType(c, "[w0 _ I]", 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(show(t), "[w0 w1 I]");

    // The names u, w, u7 and w3 always make variables, even when declared.
    for (const char* name : {"u", "w", "u7", "w3"}) compilerCreateBasicType(c, name, 0);
    // Declaring basic types with variable-like names does not change parsing, and nothing is
    // logged.
    t = compilerParseType(c, "fun[u7 u]w3", 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(show(t), "fun [u0 u1] w2");
    EXPECT_EQ(log(), "");

    // Labels given to the parser (a declaration's parameters) are found first.
    Type* param = compilerCreateType(c, TYPE_U);
    // With flag 1 the u0 taken from the given labels is still accepted. The direct child is param
    // itself, while the list element reaches param only through typeRepresentative. parserNext
    // returning rest shows the parse stops right after the type.
    Label* labels = compilerAddLabel(c, nullptr, "u0", 0, param);
    ParserState* p = parserFromData(vm.term, "[u0 list u0] rest");
    t = compilerParseTypeDef(c, p, 1, labels);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->children[0], param);
    EXPECT_EQ(typeRepresentative(t->children[1]->children[0]), param);
    EXPECT_STREQ(parserNext(p), "rest");
    parserDelete(p);
    // Parsing does not add labels to the list it was given.
    EXPECT_EQ(compilerNblabels(labels), 1);
}

// 100000 nested constructors of each kind are refused with one message rather than recursing
// without bound. A text ten levels under TYPE_DEPTH_MAX still parses, so the limit sits close to
// that constant.
TEST_F(Types, DeepTextIsRefused) {
    for (const char* unit : {"list ", "[", "fun ", "tab "}) {
        std::string text;
        for (int i = 0; i < 100000; i++) text += unit;
        EXPECT_EQ(compilerParseType(c, text.c_str(), 0), nullptr) << unit;
        EXPECT_EQ(log(), "Compiler : type too deep\n") << unit;
    }
    std::string ok;
    for (int i = 0; i < TYPE_DEPTH_MAX - 10; i++) ok += "list ";
    ok += "I";
    EXPECT_NE(compilerParseType(c, ok.c_str(), 0), nullptr);
}

TEST_F(Types, BuiltinsAndDeclarations) {
    EXPECT_STREQ(c->declaredTypes->name, "F");
    EXPECT_STREQ(c->declaredTypes->next->name, "S");
    EXPECT_STREQ(c->declaredTypes->next->next->name, "I");
    EXPECT_EQ(c->typeInteger, compilerSearchType(c, "I"));
    EXPECT_EQ(c->typeFloat, compilerSearchType(c, "F"));
    EXPECT_EQ(c->typeString, compilerSearchType(c, "S"));
    EXPECT_EQ(c->typeInteger->declaration, c->typeInteger);
    EXPECT_EQ(show(c->typeCons), "fun [u0 list u0] list u0");
    EXPECT_EQ(show(c->typeTableAccess), "fun [tab u0 I] u0");
    EXPECT_EQ(show(c->typeCall), "fun [fun u0 u1 u0] u1");
    EXPECT_EQ(show(c->typeMainArgs), "fun [list S] I");
    EXPECT_EQ(show(c->typeMainNoArgs), "fun [] I");

    // A newer declaration hides an older one until it is removed.
    Type* older = compilerCreateBasicType(c, "Point", 0);
    Type* newer = compilerCreateBasicType(c, "Point", 0);
    EXPECT_EQ(compilerSearchType(c, "Point"), newer);
    // compilerRemoveBasicType takes no name and drops the newest declaration, which reveals the
    // older Point again.
    compilerRemoveBasicType(c);
    EXPECT_EQ(compilerSearchType(c, "Point"), older);
    EXPECT_EQ(compilerSearchType(c, "Nothing"), nullptr);

    // The stack grows past its first 128 slots and gives entries back in order.
    for (int i = 0; i < 300; i++) ASSERT_EQ(compilerStackPush(c, i % 2 ? c->typeInteger : c->typeString), 0);
    Type* tuple = compilerCreateTypeTuple(c, 3);
    EXPECT_EQ(show(tuple), "[I S I]");
    EXPECT_EQ(c->typeStackTop, 296);
    Type* decl = compilerCreateBasicTypePull(c, "Two", 2);
    EXPECT_EQ(show(decl), "Two(I S)");
    EXPECT_EQ(decl->declaration, decl);
    while (compilerStackPull(c)) {
    }
    EXPECT_EQ(c->typeStackTop, -1);
    // A tuple cannot be taken from an empty stack.
    EXPECT_EQ(compilerCreateTypeTuple(c, 1), nullptr);

    // A fresh node has its child count set by kind (fun 2, tab 1, w 0) with children left null for
    // the caller to fill.
    Type* f = compilerCreateType(c, TYPE_FUN);
    EXPECT_EQ(f->n, 2);
    EXPECT_EQ(f->children[0], nullptr);
    EXPECT_EQ(compilerCreateType(c, TYPE_TAB)->n, 1);
    EXPECT_EQ(compilerCreateType(c, TYPE_W)->n, 0);
}

// Labels form a list with the newest at the head: the name search finds the latest x (slot 2).
// compilerRemovelabels drops from the head, leaving the first x, and asking for more than exist
// yields null.
TEST_F(Types, Labels) {
    char name[] = "x";
    Label* l = compilerAddLabel(c, nullptr, name, 0, c->typeInteger);
    name[0] = 'y';   // the label keeps its own copy
    l = compilerAddLabel(c, l, "b", 1, c->typeString);
    l = compilerAddLabel(c, l, "x", 2, c->typeFloat);
    EXPECT_EQ(compilerNblabels(l), 3);
    EXPECT_EQ(compilerSearchLabelByName(l, "x")->slot, 2);
    EXPECT_EQ(compilerSearchLabelByType(l, c->typeInteger)->slot, 0);
    EXPECT_EQ(compilerSearchLabelByName(l, "y"), nullptr);
    Label* rest = compilerRemovelabels(l, 2);
    EXPECT_EQ(compilerNblabels(rest), 1);
    EXPECT_STREQ(rest->name, "x");
    EXPECT_EQ(compilerRemovelabels(l, 5), nullptr);
}

// Every type text of the native tables parses and prints back.
TEST_F(Types, NativeTypeTexts) {
    // Each line is blank, a # comment, "decl NAME" declaring a parameterless type, or "type TEXT",
    // a tab, and the expected printed form.
    std::ifstream file(testData("native_types.txt"));
    ASSERT_TRUE(file) << "missing " << testData("native_types.txt");
    std::string line;
    int texts = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("decl ", 0) == 0) {
            // The name is given as a compilerStringCopy of the text after "decl " rather than a
            // pointer into line, which the next getline overwrites.
            ASSERT_NE(compilerCreateBasicType(c, compilerStringCopy(c, line.c_str() + 5), 0), nullptr);
            continue;
        }
        ASSERT_EQ(line.rfind("type ", 0), 0u) << line;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // The 5 skipped characters are "type ". The text runs up to the tab and the expected print
        // follows it.
        std::string text = line.substr(5, tab - 5), printed = line.substr(tab + 1);
        Type* t = compilerParseType(c, text.c_str(), 0);
        ASSERT_NE(t, nullptr) << text << ": " << vm.logText();
        EXPECT_EQ(show(t), printed) << text;
        // The printed form is a type text of the same type.
        Type* again = compilerParseType(c, printed.c_str(), 0);
        ASSERT_NE(again, nullptr) << printed;
        EXPECT_EQ(show(again), printed);
        // An instantiated copy must print the same as the parsed type.
        EXPECT_EQ(show(compilerCopyType(c, t)), printed);
        texts++;
    }
    // Requiring more than 250 texts catches a truncated or wrong data file that would otherwise
    // pass with few checks.
    EXPECT_GT(texts, 250);
    EXPECT_EQ(log(), "");

    // The argument binders follow one rule for every argument count.
    for (int k = 1; k <= 16; k++) {
        std::string first, rest;
        for (int i = 1; i < k; i++) {
            first += "u" + std::to_string(i) + " ";
            rest += (i > 1 ? " u" : "u") + std::to_string(i);
        }
        std::string text = "fun[fun[" + first + "u0]u100 u0]fun[" + rest + "]u100";
        Type* t = compilerParseType(c, text.c_str(), 0);
        ASSERT_NE(t, nullptr) << text;
        Type* inner = typeRepresentative(t->children[0])->children[0];
        EXPECT_EQ(inner->children[1], t->children[1]->children[1]) << text;   // u100 is one variable
    }
}

// ---------------------------------------------------------------- unification

TEST_F(Types, Unify) {
    // Other has the same arity as Pair, so only the declaration tells Pair(I I) and Other(I I)
    // apart.
    Type* pairDecl = compilerCreateBasicType(c, "Pair", 2);
    compilerCreateBasicType(c, "Other", 2);
    (void)pairDecl;
    const struct {
        const char* a;
        const char* b;
        int result;
        const char* printedA;
        const char* printedB;
        const char* log;
    } cases[] = {
        {"u0", "list u0", 0, "list r0", "list r0", ""},
        {"list u0", "list I", 0, "list I", "list I", ""},
        {"fun[u0]u1", "fun[I]S", 0, "fun [I] S", "fun [I] S", ""},
        {"fun[u0]u1", "fun[u1]u0", 0, "fun [u0] u0", "fun [u0] u0", ""},
        {"u0", "fun[u0]u1", 0, "fun [r1] u0", "fun [r1] u0", ""},
        {"u0", "w0", 0, "w0", "w0", ""},
        {"w0", "u0", 0, "w0", "w0", ""},
        {"w0", "w1", 0, "w0", "w0", ""},
        {"w0", "fun[u0]u0", 0, "fun [w0] w0", "fun [w0] w0", ""},
        {"fun[u0]u0", "w0", 0, "fun [w0] w0", "fun [w0] w0", ""},
        {"Pair(u0 I)", "Pair(S u1)", 0, "Pair(S I)", "Pair(S I)", ""},
        {"I", "S", -6, "I", "S",
         "Compiler : I cannot be unified with S\nCompiler :\n I\ndoes not match with\n S\n"},
        {"fun[I]I", "fun[I S]I", -6, "fun [I] I", "fun [I S] I",
         "Compiler : [I] cannot be unified with [I S]\nCompiler :\n fun [I] I\ndoes not match with\n fun [I S] I\n"},
        {"list I", "tab I", -6, "list I", "tab I",
         "Compiler : list I cannot be unified with tab I\nCompiler :\n list I\ndoes not match with\n tab I\n"},
        {"Pair(I I)", "Other(I I)", -6, "Pair(I I)", "Other(I I)",
         "Compiler : Pair(I I) cannot be unified with Other(I I)\n"
         "Compiler :\n Pair(I I)\ndoes not match with\n Other(I I)\n"},
        // The earlier child's binding stays; the links at the failing levels go.
        {"[u0 list I]", "[S list u0]", -6, "[S list I]", "[S list S]",
         "Compiler : I cannot be unified with S\nCompiler :\n [S list I]\ndoes not match with\n [S list S]\n"},
    };
    // Each case gets fresh variables: both texts of one case share u0..u3 and w0..w1, but no
    // binding carries into the next case. Failures return -6 and log both the failing level and
    // the whole pair. A cycle prints with an rN name.
    for (auto& k : cases) {
        freshEnv();
        Type* a = T(k.a);
        Type* b = T(k.b);
        // Drops any parse messages so the log check holds only unification output.
        vm.clearLog();
        EXPECT_EQ(compilerUnif(c, a, b), k.result) << k.a << " ~ " << k.b;
        EXPECT_EQ(log(), k.log) << k.a << " ~ " << k.b;
        EXPECT_EQ(show(a), k.printedA) << k.a << " ~ " << k.b;
        EXPECT_EQ(show(b), k.printedB) << k.a << " ~ " << k.b;
        // A failed unification must leave the two top nodes unlinked.
        if (k.result) {
            EXPECT_NE(typeRepresentative(a), typeRepresentative(b)) << k.a;
        }
    }
}

TEST_F(Types, UnifyCyclesAndWeakening) {
    // Two separate cycles unify without looping.
    Type* a = var("u0");
    // Binding u0 to list u0 makes u0 an infinite list, a cycle through its own element.
    Type* b = var("u1");
    ASSERT_EQ(compilerUnif(c, a, T("list u0")), 0);
    ASSERT_EQ(compilerUnif(c, b, T("list u1")), 0);
    EXPECT_EQ(compilerUnif(c, a, b), 0);
    EXPECT_EQ(show(b), "list r0");
    EXPECT_EQ(compilerUnif(c, a, T("list list u2")), 0);
    EXPECT_EQ(compilerUnif(c, a, T("list I")), -6);
    log();

    // A weakened variable is shared by later copies.
    freshEnv();
    // Unifying a weak variable with fun[u0]u0 weakens u0 too, so no u-variable remains.
    // Reccheckpoly then gives 0 and copying returns the same node.
    Type* f = T("fun[u0]u0");
    ASSERT_EQ(compilerUnif(c, var("w0"), f), 0);
    EXPECT_EQ(var("u0")->kind, TYPE_W);
    EXPECT_EQ(compilerReccheckpoly(c, f), 0);
    EXPECT_EQ(compilerCopyType(c, f), f);

    freshEnv();
    // Reccheckpoly returns 1 while any u-variable is reachable. After Recgoweak every u becomes w
    // and the w0 of the text is renumbered w2 when printed. Scratch fields are left null after the
    // walks.
    Type* t = T("[u0 list u1 w0 fun[u2]u2]");
    EXPECT_EQ(compilerReccheckpoly(c, t), 1);
    EXPECT_EQ(compilerRecgoweak(c, t), 0);
    EXPECT_EQ(show(t), "[w0 list w1 w2 fun [w3] w3]");
    EXPECT_EQ(compilerReccheckpoly(c, t), 0);
    EXPECT_EQ(var("u1")->scratch, nullptr);
    EXPECT_EQ(log(), "");
}

TEST_F(Types, UnifArgFun) {
    // typeCons is copied first because unification binds variables in place. The print at 361
    // confirms the shared built-in stays generic.
    Type* cons = compilerCopyType(c, c->typeCons);
    Type* result = compilerUnifArgFun(c, T("[I list I]"), cons);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(show(result), "list I");
    EXPECT_EQ(show(c->typeCons), "fun [u0 list u0] list u0");

    cons = compilerCopyType(c, c->typeCons);
    EXPECT_EQ(compilerUnifArgFun(c, T("[S list I]"), cons), nullptr);
    EXPECT_EQ(log(), "Compiler : I cannot be unified with S\nCompiler :\n [S list I]\ndoes not match with\n [S list S]\n");

    // A non-function target yields nullptr and only the whole-pair message, without a "cannot be
    // unified" line.
    EXPECT_EQ(compilerUnifArgFun(c, T("[I]"), c->typeInteger), nullptr);
    EXPECT_EQ(log(), "Compiler :\n [I]\ndoes not match with\n I\n");

    // With unifQuiet set, UnifArgFun, Unif and UnifBigger still fail with the same results but log
    // nothing. The flag is reset afterwards.
    c->unifQuiet = 1;
    cons = compilerCopyType(c, c->typeCons);
    EXPECT_EQ(compilerUnifArgFun(c, T("[S list I]"), cons), nullptr);
    EXPECT_EQ(compilerUnif(c, c->typeInteger, c->typeString), -6);
    EXPECT_EQ(compilerUnifBigger(c, T("fun[I]I"), compilerParseType(c, "fun[u0]u0", 0)), -6);
    EXPECT_EQ(log(), "");
    c->unifQuiet = 0;
}

// compilerUnifBigger succeeds when the defined type is at least as general as the declared one. It
// fails with "already unified" when the definition ties variables the declaration keeps apart, and
// with "smaller than" when a concrete or weak type meets a declared u-variable.
TEST_F(Types, PrototypeCheck) {
    const struct {
        const char* defined;
        const char* declared;
        int result;
        const char* log;
    } cases[] = {
        {"fun[u0 u1]u0", "fun[u0 u0]u0", 0, ""},
        {"fun[u0]u0", "fun[I]I", 0, ""},
        {"fun[u0 u1]I", "fun[list u0 u0]I", 0, ""},
        {"fun[list u0]u0", "fun[list list u0]list u0", 0, ""},
        {"fun[u0 u0]u0", "fun[u0 u1]u0", -6,
         "Compiler : u* already unified\n"
         "Compiler :\n fun [u0 u0] u0\ndoes not match with or is smaller than\n fun [u0 u1] u0\n"},
        {"fun[I]I", "fun[u0]u0", -6,
         "Compiler : I is smaller than u0\n"
         "Compiler :\n fun [I] I\ndoes not match with or is smaller than\n fun [u0] u0\n"},
        {"fun[w0]I", "fun[u0]I", -6,
         "Compiler : w0 is smaller than u0\n"
         "Compiler :\n fun [w0] I\ndoes not match with or is smaller than\n fun [u0] I\n"},
        {"fun[I]I", "fun[S]I", -6,
         "Compiler : I cannot be unified with S\n"
         "Compiler :\n fun [I] I\ndoes not match with or is smaller than\n fun [S] I\n"},
        {"fun[I I]I", "fun[I]I", -6,
         "Compiler : [I I] cannot be unified with [I]\n"
         "Compiler :\n fun [I I] I\ndoes not match with or is smaller than\n fun [I] I\n"},
    };
    for (auto& k : cases) {
        Type* defined = compilerParseType(c, k.defined, 0);
        Type* declared = compilerParseType(c, k.declared, 0);
        ASSERT_TRUE(defined && declared) << k.defined;
        EXPECT_EQ(compilerUnifBigger(c, defined, declared), k.result) << k.defined << " / " << k.declared;
        EXPECT_EQ(log(), k.log) << k.defined << " / " << k.declared;
        // Scratch fields are left null whether the check succeeds or fails.
        EXPECT_EQ(defined->scratch, nullptr);
        EXPECT_EQ(declared->scratch, nullptr);
    }

    // `proto id = fun[u0]u0;;` then `fun id x = x;;`: the argument and the
    // result were linked while the body was typed, in either direction.
    for (int direction = 0; direction < 2; direction++) {
        freshEnv();
        Type* defined = T("fun[u1]u2");
        // The direction decides which of u1 and u2 becomes the representative, so UnifBigger must
        // accept the link either way round.
        ASSERT_EQ(direction ? compilerUnif(c, var("u1"), var("u2")) : compilerUnif(c, var("u2"), var("u1")), 0);
        Type* declared = compilerParseType(c, "fun[u0]u0", 0);
        EXPECT_EQ(compilerUnifBigger(c, defined, declared), 0) << direction;
        EXPECT_EQ(log(), "");
    }
}

// ---------------------------------------------------------------- instantiation

TEST_F(Types, Copy) {
    // A type with no variables is returned as the same pointer instead of being copied.
    Type* mono = compilerParseType(c, "fun[I list S]tab F", 0);
    EXPECT_EQ(compilerCopyType(c, mono), mono);

    // Sharing inside the copy survives; the original stays general.
    Type* t = compilerParseType(c, "fun[u0 u0 w0]u0", 0);
    Type* copy = compilerCopyType(c, t);
    ASSERT_NE(copy, t);
    // u, w and r names share one counter in order of first appearance. Here u0 takes 0 and the
    // weak variable prints w1; once u0 is bound to I, the weak variable is the first one and
    // prints w0.
    EXPECT_EQ(show(copy), "fun [u0 u0 w1] u0");
    Type* copyArgs = copy->children[0];
    EXPECT_NE(copyArgs->children[0], t->children[0]->children[0]);
    EXPECT_EQ(copyArgs->children[2], t->children[0]->children[2]);   // weak: shared
    ASSERT_EQ(compilerUnif(c, copyArgs->children[0], c->typeInteger), 0);
    EXPECT_EQ(show(copy), "fun [I I w0] I");
    EXPECT_EQ(show(t), "fun [u0 u0 w1] u0");
    ASSERT_EQ(compilerUnif(c, copyArgs->children[2], c->typeString), 0);
    // The weak variable is shared, so binding it through the copy shows in the original too.
    EXPECT_EQ(show(t), "fun [u0 u0 S] u0");

    // Cycles are copied as cycles.
    Type* u = var("u0");
    // u0 becomes list [u0 u1]. The copy is a new cycle whose element's first child resolves back
    // to the copy's own representative.
    ASSERT_EQ(compilerUnif(c, u, T("list [u0 u1]")), 0);
    Type* cyc = compilerCopyType(c, u);
    ASSERT_NE(typeRepresentative(cyc), typeRepresentative(u));
    EXPECT_EQ(show(cyc), "list [r1 u0]");
    Type* rep = typeRepresentative(cyc);
    EXPECT_EQ(typeRepresentative(rep->children[0]->children[0]), rep);

    // Named instances keep name and declaration; parameterless names are shared.
    Type* pair = compilerCreateBasicType(c, "Pair", 2);
    // Pair is declared before freshEnv, which only renews the variables, so T can still parse
    // Pair(u0 I).
    freshEnv();
    Type* inst = T("Pair(u0 I)");
    Type* instCopy = compilerCopyType(c, inst);
    EXPECT_NE(instCopy, inst);
    EXPECT_EQ(instCopy->declaration, pair);
    EXPECT_STREQ(instCopy->name, "Pair");
    EXPECT_EQ(instCopy->children[1], c->typeInteger);
    EXPECT_EQ(show(instCopy), "Pair(u0 I)");
    EXPECT_EQ(inst->scratch, nullptr);
    EXPECT_EQ(inst->children[0]->scratch, nullptr);
    EXPECT_EQ(log(), "");
}

// ---------------------------------------------------------------- depth and size

TEST_F(Types, DeepGraphsAreRefused) {
    // A chain too deep for the walks, ending in a u-variable.
    Type* deep = compilerCreateType(c, TYPE_U);
    // Two independent chains of 5 × TYPE_DEPTH_MAX list nodes are built by hand, bypassing the
    // parser's own depth refusal.
    Type* deep2 = compilerCreateType(c, TYPE_U);
    for (int i = 0; i < 5 * TYPE_DEPTH_MAX; i++) {
        Type* l = compilerCreateType(c, TYPE_LIST);
        l->children[0] = deep;
        deep = l;
        Type* l2 = compilerCreateType(c, TYPE_LIST);
        l2->children[0] = deep2;
        deep2 = l2;
    }
    // Each of the five walks returns -5 and logs exactly once, giving five identical messages.
    EXPECT_EQ(compilerReccheckpoly(c, deep), -5);
    EXPECT_EQ(compilerCopyType(c, deep), nullptr);
    EXPECT_EQ(compilerRecgoweak(c, deep), -5);
    EXPECT_EQ(compilerUnif(c, deep, deep2), -5);
    EXPECT_EQ(compilerUnifBigger(c, deep, deep2), -5);
    std::string fiveTimes;
    for (int i = 0; i < 5; i++) fiveTimes += "Compiler : type too deep\n";
    EXPECT_EQ(log(), fiveTimes);
    // The loop runs down the chain to the u leaf (n == 0), checking that a refused walk leaves no
    // scratch field set.
    for (Type* t = deep; t->n; t = t->children[0]) ASSERT_EQ(t->scratch, nullptr);
    // Printing does not refuse a deep type; it writes a prefix and ends it with "...".
    std::string printed = show(deep);
    EXPECT_EQ(printed.substr(0, 10), "list list ");
    EXPECT_EQ(printed.substr(printed.size() - 3), "...");
}

TEST_F(Types, SharedGraphsStayLinear) {
    // Each level holds the previous one twice: 2^60 leaves, 60 nodes.
    Type* t = var("u0");
    // Each step pushes the previous node twice and pulls a 2-tuple whose children are both that
    // node, so 60 steps give 60 nodes standing for 2^60 leaves.
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(compilerStackPush(c, t), 0);
        ASSERT_EQ(compilerStackPush(c, t), 0);
        t = compilerCreateTypeTuple(c, 2);
    }
    Type* copy = compilerCopyType(c, t);
    ASSERT_NE(copy, nullptr);
    // Copy and unification must visit each shared node once; a walk that followed every path would
    // not finish.
    EXPECT_EQ(copy->children[0], copy->children[1]);
    EXPECT_EQ(compilerUnif(c, t, copy), 0);
    std::string printed = show(t);
    // The printer walks paths, so it stops at TYPE_PRINT_MAX (plus a small slack) and marks the
    // cut with "...".
    EXPECT_LE(printed.size(), size_t(TYPE_PRINT_MAX) + 64);
    EXPECT_EQ(printed.substr(printed.size() - 3), "...");
    // Weakening reaches the single u0 at the bottom, so the variable itself resolves to a weak
    // type.
    EXPECT_EQ(compilerRecgoweak(c, t), 0);
    EXPECT_EQ(typeRepresentative(var("u0"))->kind, TYPE_W);
}

}  // namespace
