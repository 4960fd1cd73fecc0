// The compiler's types: graphs of Type nodes in the compiler's arena, their
// text form, printing, instantiation, weakening and unification.
//
// Inference is destructive unification with union-find links and no occurs
// check, so types may be cyclic. u-variables are polymorphic (copied afresh by
// compilerCopyType at each use of a global symbol); w-variables are weak (shared
// by every use, bound once for the whole program).
//
// Results: 0 on success, ERR_TYPE (-6) for a type error, ERR_SYNTAX (-5) when a
// type is too deep to walk (past TYPE_DEPTH_MAX); functions that give a Type
// give NULL for either. Every message goes through compilerPrintf (level 8);
// while CompilerState::unifQuiet is set the unification functions write none.
#pragma once

#include "compiler.h"

struct ByteBuffer;
struct ParserState;

enum TypeKind {
    TYPE_U = 0,       // polymorphic variable
    TYPE_FUN = 1,     // children: argument type (normally a tuple), result type
    TYPE_LIST = 2,    // child: element type
    TYPE_TUPLE = 3,   // children: elements in order
    TYPE_TAB = 4,     // child: element type
    TYPE_W = 5,       // weak variable
    TYPE_NAMED = 6,   // declaration or instance of a named type; children: parameters
};

// Nesting past this in a type text or a type graph is refused: the walks are
// recursive and must not exhaust the C stack.
constexpr int TYPE_DEPTH_MAX = 1000;
// Printing stops (with "...") past this many bytes: shared subgraphs can make
// a small type print exponentially long.
constexpr int TYPE_PRINT_MAX = 1 << 16;

// Nodes other than named types are made without the fields after `children`
// (most nodes are variables, functions, tuples and lists): those fields may be
// read only when kind is TYPE_NAMED, and no node changes to or from that kind.
struct Type {
    int kind;            // TypeKind
    int n;               // number of children
    Type* link;          // the node this one was unified into, or NULL
    Type* scratch;       // used by the walks (copy, visited flag); NULL between them
    Type** children;
    // Named types only.
    Type* next;          // next entry of the declared-type list (declarations only)
    const char* name;    // not copied (arena copy or a native table's string)
    Type* declaration;   // the declaration; a declaration points to itself
    int count;           // declarations: fields or constructors, -1 when declared without definition
};

// The representative of a node (links followed to the end).
Type* typeRepresentative(Type* type);

// Nodes. compilerCreateType makes kinds 0, 1, 2, 4, 5 (function children NULL,
// list and table child NULL). NULL when the arena is exhausted.
Type* compilerCreateType(CompilerState* compiler, int kind);
// A tuple of the n entries on top of the type stack (the last pushed is last); pops them.
Type* compilerCreateTypeTuple(CompilerState* compiler, int n);
// A declaration (kind 6, count 0) of n fresh u-variable parameters, put at the
// head of the declared-type list. name is kept as given.
Type* compilerCreateBasicType(CompilerState* compiler, const char* name, int n);
// The same with its n parameters popped from the type stack (last pushed last).
Type* compilerCreateBasicTypePull(CompilerState* compiler, const char* name, int n);
// Takes the head off the declared-type list.
void compilerRemoveBasicType(CompilerState* compiler);
// The newest declaration of that name, or NULL.
Type* compilerSearchType(CompilerState* compiler, const char* name);

// The type stack: 0, or ERR_MEMORY when it cannot grow; Pull gives NULL when empty.
int compilerStackPush(CompilerState* compiler, Type* type);
Type* compilerStackPull(CompilerState* compiler);

// Sets up the type stack and the built-ins: declares I, S, F (in that order)
// and parses the built-in texts into CompilerState's type fields. Gives 0.
int compilerInitTypes(CompilerState* compiler);

// Parses a whole type text (a native row's type column) with no labels; the
// tokens after the first type are not read. The type, or NULL after a message.
// refuse: u-variables are an error (structure fields, constructor arguments).
Type* compilerParseType(CompilerState* compiler, const char* text, int refuse);
// Parses one type expression from the token stream. labels: the type
// variables in scope (the parameters of the type being declared), or NULL.
Type* compilerParseTypeDef(CompilerState* compiler, ParserState* parser, int refuse, Label* labels);

// Appends the text form of type to buffer ("fun [I S] I", "list r0", ...).
void compilerPrintTypeBuffer(CompilerState* compiler, Type* type, ByteBuffer* buffer);
// Writes the text form with "%s" at level 8.
void compilerPrintType(CompilerState* compiler, Type* type);

// An instance of type: type itself when it holds no u-variable, else a copy
// with fresh u-variables (sharing and cycles kept). NULL when too deep.
Type* compilerCopyType(CompilerState* compiler, Type* type);
// 1 when a u-variable is reachable from type, 0 when not, ERR_SYNTAX when too deep.
int compilerReccheckpoly(CompilerState* compiler, Type* type);
// Turns every reachable u-variable into a w-variable in place. 0 or ERR_SYNTAX.
int compilerRecgoweak(CompilerState* compiler, Type* type);

// Unifies a and b: 0, or ERR_TYPE after the mismatch message and the block
// "Compiler :\n a\ndoes not match with\n b\n"; ERR_SYNTAX when too deep.
int compilerUnif(CompilerState* compiler, Type* a, Type* b);
// Unification without the final block (the mismatch line only).
int compilerRecunif(CompilerState* compiler, Type* a, Type* b);
// Unifies args with the argument type of the function type fun and gives its
// result type, or NULL after the same block (args against the argument type).
Type* compilerUnifArgFun(CompilerState* compiler, Type* args, Type* fun);
// compilerUnifArgFun with the n top entries of the type stack (the last
// pushed last) as the tuple of arguments; pops them. The tuple is made only
// when it can matter (a message to print, or a function type whose argument
// tuple might be met again while the arguments are unified): a call then
// costs no type node.
Type* compilerUnifArgsFun(CompilerState* compiler, int n, Type* fun);
// Checks a defined function's type against its prototype: 0 when defined is at
// least as general; else ERR_TYPE after "is smaller than" or "u* already
// unified" and the block "...does not match with or is smaller than...".
int compilerUnifBigger(CompilerState* compiler, Type* defined, Type* declared);
