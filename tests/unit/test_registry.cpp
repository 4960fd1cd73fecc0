// The package registry and the checks every native table passes as it registers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler.h"
#include "native.h"
#include "packages.h"
#include "vm_fixture.h"

namespace {

// It gives function rows a non-null entry point.
int noop(Thread*, void*) { return 0; }

struct Case {
    const char* what;
    std::vector<NativeRow> rows;
    const char* why;   // the start of the reason, or nullptr when the table is sound
};

// The first row a table is refused at, as "row N 'name': reason"; "" when sound.
std::string refusal(const std::vector<NativeRow>& rows) {
    // One NativeCheck sees the rows in order, since later rows are judged against types and fields
    // declared above them. A field above its type is refused.
    NativeCheck check;
    for (size_t i = 0; i < rows.size(); i++)
        if (!check.row(rows[i]))
            return "row " + std::to_string(i) + " '" + (rows[i].name ? rows[i].name : "") + "': " + check.why;
    return "";
}

}  // namespace

TEST(NativeCheck, RefusesWhatWouldRegisterWrongly) {
    // Function rows carry an entry point and an argument count that must match the top-level
    // arguments of fun[...]; a tuple counts as one. Type rows have no name and give their count of
    // places. Field and constructor rows name a type declared above them, and a constant row holds
    // a value of type I.
    const Case cases[] = {
        {"sound table",
         {{nullptr, 2, NATIVE_TYPE, "Pt", ""},
          {"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""},
          {"ptY", 1, NATIVE_FIELD, "fun[Pt]list[S S]", ""},
          {nullptr, 2, NATIVE_TYPE, "Sh", ""},
          {"Dot", 0, NATIVE_CONS, "fun[Pt]Sh", ""},
          {"None", 1, NATIVE_CONS0, "Sh", ""},
          {"f", noop, 3, "fun[fun[u0 I]u1 list [S u0] tab u0]u1", ""},
          {"g", noop, 0, "fun[] [I I]", ""},
          {"K", 16, NATIVE_CONST, "I", ""}},
         nullptr},
        {"arity one short", {{"f", noop, 2, "fun[S I I]S", ""}}, "row 0 'f': has code 2 but its type takes 3"},
        {"arity counts a tuple as one", {{"f", noop, 2, "fun[[I I]]I", ""}}, "row 0 'f': has code 2 but its type takes 1"},
        {"function without entry point", {{"f", 0, 1, "fun[I]I", ""}}, "row 0 'f': has an argument count but no entry point"},
        {"function whose type is no function", {{"f", noop, 0, "I", ""}}, "row 0 'f': has an argument count but its type is no function"},
        {"entry point given a kind", {{"f", noop, NATIVE_CONST, "I", ""}}, "row 0 'f': has a function but code -2"},
        {"constant not of type I", {{"K", 1, NATIVE_CONST, "S", ""}}, "row 0 'K': is a constant not of type I"},
        {"type row with a name", {{"T", 1, NATIVE_TYPE, "T", ""}}, "row 0 'T': is a type row but not"},
        {"row without a name", {{nullptr, noop, 1, "fun[I]I", ""}}, "row 0 '': has no name"},
        {"row with an empty name", {{"", noop, 1, "fun[I]I", ""}}, "row 0 '': has an empty name"},
        {"undeclared type", {{"f", noop, 1, "fun[Bitmpa]I", ""}}, "row 0 'f': names the undeclared type Bitmpa"},
        {"undeclared type deep inside",
         {{"f", noop, 1, "fun[list [I tab Floats]]fun[I]I", ""}}, "row 0 'f': names the undeclared type Floats"},
        {"type given parameters",
         {{nullptr, 1, NATIVE_TYPE, "Pt", ""}, {"f", noop, 1, "fun[Pt(I)]I", ""}},
         "row 1 'f': gives parameters to a type"},
        {"unknown code", {{"x", 0, -9, "I", ""}}, "row 0 'x': has the unknown code -9"},
        {"field above its type",
         {{"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""}, {nullptr, 1, NATIVE_TYPE, "Pt", ""}},
         "row 0 'ptX': names the undeclared type Pt"},
        {"field past the count",
         {{nullptr, 1, NATIVE_TYPE, "Pt", ""}, {"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""},
          {"ptY", 1, NATIVE_FIELD, "fun[Pt]I", ""}},
         "row 2 'ptY': place 1 outside the 1 of Pt"},
        {"place given twice",
         {{nullptr, 2, NATIVE_TYPE, "Pt", ""}, {"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""},
          {"ptY", 0, NATIVE_FIELD, "fun[Pt]I", ""}},
         "row 2 'ptY': place 0 of Pt given twice"},
        {"constructor given the field kind",
         {{nullptr, 2, NATIVE_TYPE, "Sh", ""}, {"None", 1, NATIVE_CONS0, "Sh", ""},
          {"Dot", 0, NATIVE_FIELD, "fun[Sh]I", ""}},
         "row 2 'Dot': mixes fields and constructors of Sh"},
        {"constructor of an undeclared sum", {{"Dot", 0, NATIVE_CONS, "fun[I]Sh", ""}}, "row 0 'Dot': names the undeclared type Sh"},
        {"constructor of a type of another shape",
         {{nullptr, 1, NATIVE_TYPE, "Pt", ""}, {"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""},
          {"Dot", 0, NATIVE_CONS, "fun[I]I", ""}},
         "row 2 'Dot': belongs to no type declared above it"},
        {"field with two arguments",
         {{nullptr, 1, NATIVE_TYPE, "Pt", ""}, {"ptX", 0, NATIVE_FIELD, "fun[Pt I]I", ""}},
         "row 1 'ptX': is a field without a type fun[A]B"},
        {"unbalanced type", {{"f", noop, 1, "fun[I I", ""}}, "row 0 'f': has a type that does not parse"},
        {"trailing text", {{"f", noop, 1, "fun[I]I ]", ""}}, "row 0 'f': has a type that does not parse"},
        {"stray byte", {{"f", noop, 1, "fun[I]I;", ""}}, "row 0 'f': has a type that does not parse"},
    };
    for (const Case& c : cases) {
        std::string got = refusal(c.rows);
        if (!c.why) EXPECT_EQ(got, "") << c.what;
        else EXPECT_EQ(got.substr(0, std::string(c.why).size()), c.why) << c.what << ": " << got;
    }
}

// A wrong row, after the real start-up registered every package, with and
// without sources: registration ends with its message, shown on the start-up
// mask, and no row of its table reaches the interpreter or the compiler.
TEST(NativeCheck, WrongRowEndsStartUp) {
    struct Wrong {
        const char* what;
        NativeRow row;
        // A null message means that the table must be accepted.
        const char* message;
    };
    const Wrong wrongs[] = {
        {"a second hd", {"hd", noop, 2, "fun[list u0 I]u0", ""},
         "Native : row 1 'hd' of type 'fun[list u0 I]u0' gives a name already registered"},
        {"a known repeat given again", {"GL_COLOR_MATERIAL", 1, NATIVE_CONST, "I", ""}, nullptr},
        {"a type declared twice", {nullptr, 0, NATIVE_TYPE, "Bitmap", ""},
         "Native : row 1 '' of type 'Bitmap' declares a type already declared"},
        {"a misspelt type", {"registryBitmpa", noop, 1, "fun[Bitmpa]I", ""},
         "Native : row 1 'registryBitmpa' of type 'fun[Bitmpa]I' names the undeclared type Bitmpa"},
        {"a type that does not parse", {"registryUnparsed", noop, 1, "fun[I]]I", ""},
         "Native : row 1 'registryUnparsed' of type 'fun[I]]I' has a type that does not parse"},
        {"an empty name", {"", noop, 1, "fun[I]I", ""}, "Native : row 1 '' of type 'fun[I]I' has an empty name"},
        {"a wrong arity", {"registryArity", noop, 1, "fun[I I]I", ""},
         "Native : row 1 'registryArity' of type 'fun[I I]I' has code 1 but its type takes 2 arguments"},
    };
    // Each wrong row is tried once without sources and once with them, with noSource set to 1 and
    // then 0.
    for (int sources = 0; sources < 2; sources++) {
        for (const Wrong& w : wrongs) {
            SCOPED_TRACE(std::string(w.what) + (sources ? ", with sources" : ", without sources"));
            TestVm vm;
            vm.m->compiler->noSource = sources ? 0 : 1;
            // compilerInit registers every real package first, so the table meets names and types
            // already taken.
            ASSERT_EQ(compilerInit(vm.m->compiler), 0) << vm.logText();
            termSetmask(vm.term, LOG_USER);   // as a run from a program file starts
            // Clearing the log leaves only what the table's registration writes.
            vm.clearLog();
            // Uses a type the real packages declared (Bitmap, by the bitmap package).
            const NativeRow table[] = {{"registryGood", noop, 1, "fun[Bitmap]I", ""}, w.row};
            // The wrong row is the second of two, so the messages name it row 1.
            int k = memoryAddNativeRows(vm.m, table, 2, nullptr);
            if (!w.message) {
                // GL_COLOR_MATERIAL given again is accepted and returns 0.
                EXPECT_EQ(k, 0) << vm.logText();
                continue;
            }
            EXPECT_EQ(k, ERR_SYNTAX);
            EXPECT_NE(vm.logText().find(w.message), std::string::npos) << vm.logText();
            // The sound first row is absent too, so the whole table was refused, not just the
            // wrong row. The compiler is checked only when sources are loaded.
            EXPECT_EQ(interpreterFindNative(vm.m->interpreter, "registryGood"), nullptr);
            if (sources) EXPECT_EQ(compilerSearchRef(vm.m->compiler, "registryGood"), nullptr);
        }
    }
}

namespace {

struct Table {
    std::string package;
    std::vector<NativeRow> rows;
};

struct Capture {
    // capture reads this field, so it must be set before each package's init.
    const char* package = "";
    std::vector<Table> tables;
};

void capture(void* data, const NativeRow* rows, int count) {
    Capture* c = static_cast<Capture*>(data);
    // The rows are copied into the vector, tagged with the package set at that moment.
    c->tables.push_back({c->package, std::vector<NativeRow>(rows, rows + count)});
}

}  // namespace

// Every package registers through the registry's own list; every name given
// twice is a known repeat, and every package but the host's start gives rows.
TEST(Registry, EveryTableOfEveryPackage) {
    TestVm vm;
    Capture c;
    // From here on, each registered table reaches capture with &c.
    memorySetNativeHook(vm.m, capture, &c);
    for (int i = 0; i < packageCount; i++) {
        c.package = packageList[i].name;
        EXPECT_EQ(packageList[i].init(vm.m), 0) << c.package << ": " << vm.logText();
    }
    std::map<std::string, int> given;
    std::set<std::string> packages;
    for (const Table& t : c.tables) {
        packages.insert(t.package);
        for (const NativeRow& r : t.rows)
            if (r.name) given[r.name]++;
    }
    // A name may appear more than once exactly when nativeKnownRepeat says that it is a known
    // repeat.
    for (const auto& [name, n] : given) EXPECT_EQ(n > 1, nativeKnownRepeat(name.c_str())) << name;
    // Only packages that passed at least one table appear in the set. hostStart is the one package
    // expected to be absent.
    for (int i = 0; i < packageCount; i++)
        EXPECT_EQ(packages.count(packageList[i].name), std::string(packageList[i].name) != "hostStart")
            << packageList[i].name;
}
