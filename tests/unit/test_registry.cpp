// The package registry and the checks every native table passes as it registers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "native.h"
#include "packages.h"
#include "vm_fixture.h"

namespace {

int noop(Thread*, void*) { return 0; }

struct Case {
    const char* what;
    std::vector<NativeRow> rows;
    const char* why;   // the start of the reason, or nullptr when the table is sound
};

// The first row a table is refused at, as "row N 'name': reason"; "" when sound.
std::string refusal(const std::vector<NativeRow>& rows) {
    NativeCheck check;
    for (size_t i = 0; i < rows.size(); i++)
        if (!check.row(rows[i]))
            return "row " + std::to_string(i) + " '" + (rows[i].name ? rows[i].name : "") + "': " + check.why;
    return "";
}

}  // namespace

TEST(NativeCheck, RefusesWhatWouldRegisterWrongly) {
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
        {"unknown code", {{"x", 0, -9, "I", ""}}, "row 0 'x': has the unknown code -9"},
        {"field above its type",
         {{"ptX", 0, NATIVE_FIELD, "fun[Pt]I", ""}, {nullptr, 1, NATIVE_TYPE, "Pt", ""}},
         "row 0 'ptX': belongs to no type declared above it"},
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
        {"constructor of an undeclared sum", {{"Dot", 0, NATIVE_CONS, "fun[I]Sh", ""}}, "row 0 'Dot': belongs to no type"},
        {"field with two arguments",
         {{nullptr, 1, NATIVE_TYPE, "Pt", ""}, {"ptX", 0, NATIVE_FIELD, "fun[Pt I]I", ""}},
         "row 1 'ptX': is a field without a type fun[A]B"},
        {"unbalanced type", {{"f", noop, 1, "fun[I I", ""}}, "row 0 'f': has an argument count but its type is no function"},
        {"trailing text", {{"f", noop, 1, "fun[I]I ]", ""}}, "row 0 'f': has an argument count but its type is no function"},
    };
    for (const Case& c : cases) {
        std::string got = refusal(c.rows);
        if (!c.why) EXPECT_EQ(got, "") << c.what;
        else EXPECT_EQ(got.substr(0, std::string(c.why).size()), c.why) << c.what << ": " << got;
    }
}

// A wrong table ends the registration with its message; the rows before it
// in other tables stay registered, none of the wrong table reach the
// interpreter.
TEST(NativeCheck, WrongTableStopsRegistration) {
    TestVm vm;
    static constexpr NativeRow bad[] = {
        {"registryGood", noop, 1, "fun[I]I", ""},
        {"registryBad", noop, 1, "fun[I I]I", ""},
    };
    EXPECT_EQ(memoryAddNativeTable(vm.m, bad, nullptr), ERR_SYNTAX);
    EXPECT_EQ(interpreterFindNative(vm.m->interpreter, "registryGood"), nullptr);
    EXPECT_NE(vm.logText().find("Native : row 1 'registryBad' of type 'fun[I I]I' has code 1 but its type takes 2"),
              std::string::npos)
        << vm.logText();
}

namespace {

struct Table {
    std::string package;
    std::vector<NativeRow> rows;
};

struct Capture {
    const char* package = "";
    std::vector<Table> tables;
};

void capture(void* data, const NativeRow* rows, int count) {
    Capture* c = static_cast<Capture*>(data);
    c->tables.push_back({c->package, std::vector<NativeRow>(rows, rows + count)});
}

// Names that two rows of the system give on purpose.
const std::set<std::string> knownRepeats = {
    "GL_COLOR_MATERIAL",   // listed twice among the GL constants, with the same value
};

}  // namespace

// Every table of every package, registered through the registry's own list:
// each passes the checks, and no name is given twice but the known repeats.
TEST(Registry, EveryTableOfEveryPackage) {
    TestVm vm;
    Capture c;
    memorySetNativeHook(vm.m, capture, &c);
    for (int i = 0; i < packageCount; i++) {
        c.package = packageList[i].name;
        EXPECT_EQ(packageList[i].init(vm.m), 0) << c.package << ": " << vm.logText();
    }
    std::map<std::string, std::string> seen;   // name -> the package that gave it
    std::set<std::string> packages;
    for (const Table& t : c.tables) {
        packages.insert(t.package);
        EXPECT_EQ(refusal(t.rows), "") << "package " << t.package;
        for (const NativeRow& r : t.rows) {
            if (!r.name) continue;
            auto [it, fresh] = seen.emplace(r.name, t.package);
            EXPECT_TRUE(fresh || knownRepeats.count(r.name))
                << "package " << t.package << ": " << r.name << " already given by " << it->second;
        }
    }
    // Every entry but the host's tables gives natives.
    for (int i = 0; i < packageCount; i++)
        EXPECT_EQ(packages.count(packageList[i].name), std::string(packageList[i].name) != "hostStart")
            << packageList[i].name;
}
