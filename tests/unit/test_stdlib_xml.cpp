// The XML reader and the entity decoder: trees in document order, the
// reader's tolerances and failures, nesting and length limits, and the
// one-pass decoder against the literal rescanning steps.
#include <random>

#include "entities_literal.h"
#include "stdlib_strxml.h"
#include "test_stdlib_fixture.h"

namespace {

// An element as (name (attribute=value ...) child ...), a text node as "text".
std::string tree(Value v) {
    // `strtoxml` gives NIL for any input it rejects, so a failed read prints as "nil"; an element
    // with no children is printed separately below as " nil)".
    if (v == NIL) return "nil";
    std::vector<Value> node = tableItems(v);
    // A node's first item tells text from element: 1 marks a text node, whose second item is
    // printed with `show`, so the text hi becomes "hi" with its quotes.
    if (valueToInt(node.at(0)) == 1) return show(node.at(1));
    // An element's second item is its tag: the name, the list of attribute pairs, then the child
    // list or NIL.
    std::vector<Value> tag = tableItems(node.at(1));
    std::string out = "(" + bytesOf(tag.at(0)) + " (";
    std::string attributes;
    for (Value pair : listItems(tag.at(1))) {
        std::vector<Value> kv = tableItems(pair);
        // Attributes are joined by single spaces with none before the first, so x="1" then y="2"
        // print as (x="1" y="2").
        attributes += (attributes.empty() ? "" : " ") + bytesOf(kv.at(0)) + "=" + show(kv.at(1));
    }
    out += attributes + ")";
    // NIL children, as in <a></a> or <b/>, print as " nil", which keeps them apart from an element
    // whose child list is present.
    if (tag.at(2) == NIL) return out + " nil)";
    for (Value child : listItems(tag.at(2))) out += " " + tree(child);
    return out + ")";
}

// Runs the `strtoxml` native on the text and renders its result, so each case compares two
// strings.
std::string readTree(NativeVm& vm, const std::string& text) { return tree(vm.call("strtoxml", {vm.str(text)})); }

std::string decoded(const std::string& text) {
    std::string s = text;
    // `xmlDecode` rewrites the buffer in place and returns the new length; a negative result fails
    // the EXPECT above.
    int64_t n = xmlDecode(s.data(), (int64_t)s.size());
    EXPECT_GE(n, 0);
    // A negative length is clamped to zero, because casting it to size_t would ask `resize` for an
    // enormous size.
    s.resize((size_t)(n < 0 ? 0 : n));
    return s;
}

}  // namespace

TEST(Xml, Trees) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?xml version=\"1.0\"?><a x=\"1\">hi<b/></a>", "(a (x=\"1\") \"hi\" (b () nil))"},
        {"<a></b>", "nil"},
        {"<a>", "nil"},
        {"<a", "nil"},
        {"no element", "nil"},
        {"", "nil"},
        {"<a></a>", "(a () nil)"},
        {"<a> <b /> </a>", "(a () \" \" (b () nil) \" \")"},
        {"<a x=\"1&amp;#50;\">&amp;amp;</a>", "(a (x=\"12\") \"&\")"},
        {"<a k=\"&#0;x\" j=\"\">&#x41;&#0;B</a>", "(a (k=\"\" j=\"\") \"A\")"},
        // Attributes in order, odd forms as the reader takes them.
        {"<t a=\"1\" b='2' c=\"3\">x</t>", "(t (a=\"1\" b=\"3\") \"x\")"},
        {"<t a=\"1\" d>x</t>", "nil"},
        {"<t a:b = \"v\" c=\">\"></t>", "(t (a:b=\"v\" c=\">\") nil)"},
        {"text <x>1<y>2<z/>3</y>4</x> tail", "(x () \"1\" (y () \"2\" (z () nil) \"3\") \"4\")"},
        {"<?a?><?b?><r/>", "(r () nil)"},
        {"<r><!-- c --></r>", "nil"},
        {"<a></a >", "(a () nil)"},
        {"<a></ab>", "nil"},
        {"<my-tag x=\"1\"></my>", "(my (tag=\"1\") nil)"},
    };
    NativeVm vm;
    for (const auto& c : cases) {
        EXPECT_EQ(readTree(vm, c.first), c.second) << c.first;
        // The heap is checked after every case, then `reset` gives the next case a fresh machine.
        EXPECT_EQ(memoryVerify(vm.m), nullptr);
        vm.reset();
    }
}

TEST(Xml, EntitySteps) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&amp;#60;", "<"},
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;amp;", "&"},
        {"a&lt;b&gt;c", "a<b>c"},
        {"&#x41zz;B", "AB"},
        {"&#x141;", "A"},
        {"&#x;&#;&#xg;", "&#x;&#;&#xg;"},
        {"&#x41", "&#x41"},
        {"&#x41 &#x42;", "A"},
        {"&#x26;#x41;", "A"},
        {"&&#x23;x41;", "A"},
        {"&# &#32;&#32;5;", "\x05"},
        {"&#  -191;", "A"},
        {"&#+65;", "A"},
        {"&#- 5;", "&#- 5;"},
        {"&#99999999999999999999;", "\xff"},
        {"&#-99999999999999999999;x", ""},
        {"&#4294967361;", "A"},
        {"&#x41;&#66", "A&#66"},
        {"&#66&#x41;", "&#66A"},
        {"x&#0;y", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.first), c.second) << c.first;
}

// Random texts over the bytes that make references, against the literal steps.
TEST(Xml, DecoderMatchesLiteralSteps) {
    // The fixed seed makes every run draw the same 20000 texts, so a failure repeats.
    std::mt19937 rng(11);
    const char* pieces[] = {"&", "#", "x", ";", "lt;", "gt;", "amp;", "&#", "&#x", "&amp;", "4", "1", "0", "a",
                            "F", " ", "-", "+", "9", "3", "z", "&#x26;", "&#38;", "&#35;", "&#120;", "\t"};
    for (int i = 0; i < 20000; i++) {
        std::string text;
        // k starts at 0..23 and counts down to 0, so each text joins 1 to 24 pieces and is never
        // empty.
        for (int k = (int)(rng() % 24); k >= 0; k--) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        ASSERT_EQ(decoded(text), literal::decode(text)) << text;
    }
}

// Long inputs: deep nesting gives nil, long texts decode in one pass, long
// child lists cost no stack.
TEST(Xml, Limits) {
    NativeVm vm;
    std::string deep;
    // Exactly XML_MAX_DEPTH nested elements are read, while wrapping them in <b> adds one level
    // and gives NIL.
    for (int i = 0; i < XML_MAX_DEPTH; i++) deep += "<a>";
    for (int i = 0; i < XML_MAX_DEPTH; i++) deep += "</a>";
    EXPECT_NE(vm.call("strtoxml", {vm.str(deep)}), NIL);
    EXPECT_EQ(vm.call("strtoxml", {vm.str("<b>" + deep + "</b>")}), NIL);
    std::string open;
    // 200000 unclosed opens must give NIL, not exhaust the stack.
    for (int i = 0; i < 200000; i++) open += "<a>";
    EXPECT_EQ(vm.call("strtoxml", {vm.str(open)}), NIL);
    vm.reset();
    std::string lts, amps;
    for (int i = 0; i < (1 << 20); i++) lts += "&lt;";
    // Each 9-byte "&amp;amp;" decodes to one '&' through repeated rescans, 466033 of them here,
    // which one pass must handle.
    for (int i = 0; i < (4 << 20) / 9; i++) amps += "&amp;amp;";
    EXPECT_EQ(decoded(lts), std::string(1 << 20, '<'));
    EXPECT_EQ(decoded(amps), std::string((4 << 20) / 9, '&'));
    std::string refs;
    for (int i = 0; i < (1 << 18); i++) refs += "&#  ";
    // "&#" may be followed by blanks, but only the last "&#  7;" is closed by a ';', so it alone
    // becomes byte 7 and every earlier "&#  " stays literal.
    EXPECT_EQ(decoded(refs + "7;"), refs.substr(0, refs.size() - 4) + "\x07");
    Value v = vm.call("strtoxml", {vm.str("<a>" + lts + "</a>")});
    // The path is the root tag, its child list, the first child (a text node), then that node's
    // string.
    EXPECT_EQ(bytesOf(tableItems(listItems(tableItems(tableItems(v).at(1)).at(2)).at(0)).at(1)), std::string(1 << 20, '<'));
    vm.reset();
    // Under GC stress each allocation is costly, so the list shrinks to 2000 children.
    const int children = envSwitch("ZLK_GCSTRESS") ? 2000 : 200000;
    std::string wide = "<r>";
    for (int i = 0; i < children; i++) wide += "<c n=\"" + std::to_string(i) + "\">t</c>";
    v = vm.call("strtoxml", {vm.str(wide + "</r>")});
    std::vector<Value> kids = listItems(tableItems(tableItems(v).at(1)).at(2));
    ASSERT_EQ(kids.size(), (size_t)children);
    // The last child must carry n equal to children - 1, which shows every child came back in
    // document order.
    EXPECT_EQ(tree(kids.back()), "(c (n=\"" + std::to_string(children - 1) + "\") \"t\")");
    EXPECT_EQ(memoryVerify(vm.m), nullptr);
}
