// Terms: literals, names, calls, access, assignment, fun expressions, and the
// binding and control terms (let and patterns, if, loops, match, return, break).
#include <cstring>
#include <initializer_list>
#include <vector>

#include "buffer.h"
#include "compiler.h"
#include "compiler_type.h"
#include "memory.h"
#include "parser.h"

namespace {

// A null token, which parserNext gives at end of input, compares false, so callers can test its
// result directly without a separate null check. The first characters are compared before strcmp
// as a quick reject.
bool is(const char* token, const char* text) {
    return token && token[0] == text[0] && std::strcmp(token, text) == 0;
}

// Succeeds when the parser accepts the expected text; parserParsekeyword reports success with
// zero.
bool keyword(CompilerState* c, const char* text) { return parserParsekeyword(c->parser, text) == 0; }

// Gives null when the type cannot be created. Callers test the list and its element together
// before using either.
Type* listOf(CompilerState* c, Type* element) {
    Type* t = compilerCreateType(c, TYPE_LIST);
    if (t) t->children[0] = element;
    return t;
}

// Points a type's parts at their representatives. Unifying a shared type
// with the fresh nodes of one use after the other links its parts into a
// chain as long as the uses; cut short, every use stays cheap.
void shorten(Type* t) {
    // The representative is taken first so that the children rewritten are those of the live node,
    // not of a node that unification has already forwarded elsewhere.
    t = typeRepresentative(t);
    for (int i = 0; i < t->n; i++) t->children[i] = typeRepresentative(t->children[i]);
}

// Unifies the tuple of the n argument types on top of the type stack with a
// function type (copied when copy is set), pops them and gives its result type.
Type* applyTuple(CompilerState* c, int n, Type* function, bool copy) {
    // A copy gives each use fresh type variables. parsecallref passes false only when the ref is
    // the function being compiled, so calls within its own body constrain its one type.
    Type* f = copy ? compilerCopyType(c, function) : function;
    if (!f) {
        // The argument types pushed by the caller are popped here as well, so the type stack stays
        // balanced even though nothing is applied.
        c->typeStackTop -= n;
        return nullptr;
    }
    Type* result = compilerUnifArgsFun(c, n, f);
    // Only a successful application is shortened; on failure the result is null and f is left as
    // it is.
    if (result) shorten(f);
    return result;
}

// Pushes each given type in order and then applies the function type to their tuple. For example,
// {type, index} with typeTableAccess applies it to a 2-tuple of container and index types.
Type* applyType(CompilerState* c, std::initializer_list<Type*> args, Type* function, bool copy) {
    for (Type* t : args)
        if (compilerStackPush(c, t)) return nullptr;
    return applyTuple(c, int(args.size()), function, copy);
}

// A new local name in the next slot.
Label* newLocal(CompilerState* c, const char* name, Type* type) {
    // The slot is the current label count, so locals take slots 0, 1, 2 in order of introduction.
    // The new label is linked in front of c->labels, so a search by name finds the newest first
    // and inner names shadow outer ones.
    Label* l = compilerAddLabel(c, c->labels, name, compilerNblabels(c->labels), type);
    if (l) c->labels = l;
    return l;
}

// Drops the labels introduced since there were `before` of them.
void dropLocals(CompilerState* c, int before) {
    // For example, with 5 labels now and before = 3, the 2 newest labels are removed.
    c->labels = compilerRemovelabels(c->labels, compilerNblabels(c->labels) - before);
}

// The loop state, saved around a loop body.
struct LoopState {
    // The type that every break value and the body value unify with; null means no loop is open,
    // which parsebreak checks.
    Type* type;
    // The stack depth at which the loop body is compiled; break compares its own depth with it.
    int depth;
    // The code position of the loop's exit test, which break jumps to.
    int exit;
};

LoopState enterLoop(CompilerState* c, int d, int exit, Type* type) {
    // Returns the previous state so a nested loop or a fun body can restore it afterwards.
    LoopState saved{c->loopType, c->loopDepth, c->loopExit};
    c->loopType = type;
    c->loopDepth = d;
    c->loopExit = exit;
    return saved;
}

void leaveLoop(CompilerState* c, LoopState saved) {
    c->loopType = saved.type;
    c->loopDepth = saved.depth;
    c->loopExit = saved.exit;
}

// A loop body at depth d: its value unified with the loop's type.
bool loopBody(CompilerState* c, int d, int exit, Type* type) {
    // The state is restored before the result is checked, so a failed body still leaves the
    // enclosing loop's state in place.
    LoopState saved = enterLoop(c, d, exit, type);
    Type* body = compilerParseexpression(c, d);
    leaveLoop(c, saved);
    return body && compilerUnif(c, body, type) == 0;
}

// ---------------------------------------------------------------- names

// Suffixes after a value: ".field" and ".index", at depth d (the container on the stack).
Type* parsegetpoint(CompilerState* c, int d, Type* type) {
    ParserState* p = c->parser;
    // Each pass handles one suffix and turns the container type into the element type. A null type
    // at any step ends the loop with null.
    while (type) {
        // At end of input parserNext gives null; is treats that as 'not a dot', and the giveback
        // leaves the token for the caller.
        if (!is(parserNext(p), ".")) {
            parserGiveback(p);
            return type;
        }
        const char* token = parserNext(p);
        if (!token) {
            compilerPrintf(c, "Compiler : expression or field name expected (found EOF)\n");
            return nullptr;
        }
        Ref* field = compilerSearchRef(c, token);
        if (field && field->code == REF_FIELD) {
            // A field emits its index with FETCHB. The field's type is a function from the
            // structure to the field value, applied to the container type.
            bc_byte_or_int(c, field->index, OP_FETCHB);
            type = applyType(c, {type}, field->type, true);
        } else {
            parserGiveback(p);
            // The index is parsed at depth d because the container already occupies the stack
            // below it.
            Type* index = compilerParseterm(c, d);
            if (!index) return nullptr;
            compilerEmit(c, OP_FETCH);
            type = applyType(c, {type, index}, c->typeTableAccess, true);
        }
    }
    return nullptr;
}

// A call of a function ref of n arguments.
Type* parsecallref(CompilerState* c, int d, Ref* r) {
    // The argument types wait on the type stack.
    for (int i = 0; i < r->code; i++) {
        // Argument i is compiled at depth d + i, since the i earlier arguments are already on the
        // stack. For a function ref, r->code is the argument count.
        Type* a = compilerParseexpression(c, d + i);
        if (!a) {
            compilerPrintf(c, "Compiler : function requires %d arguments\n", r->code);
            return nullptr;
        }
        if (compilerStackPush(c, a)) return nullptr;
    }
    // A native function is recorded as a link and called by its index with EXECN. Any other
    // function has its index pushed, and EXEC then runs it.
    if (r->mode == MODE_NATIVE) {
        compilerAddLink(c, r);
        compilerEmitInt(c, OP_EXECN, r->index);
    } else {
        bcint_byte_or_int(c, r->index);
        compilerEmit(c, OP_EXEC);
    }
    // The type is copied unless the ref is the function being compiled, so a recursive call shares
    // the function's own type.
    return applyTuple(c, r->code, r->type, r != c->current);
}

Type* parseref(CompilerState* c, int d, const char* name) {
    // Locals are searched before global refs, so a local shadows a global of the same name. The
    // suffixes are parsed at d + 1 because the local's value is now on the stack.
    if (Label* l = compilerSearchLabelByName(c->labels, name)) {
        bc_byte_or_int(c, l->slot, OP_RLOCB);
        return parsegetpoint(c, d + 1, l->type);
    }
    Ref* r = compilerSearchRef(c, name);
    if (!r) {
        compilerPrintf(c, "Compiler : unknown label '%s'\n", name);
        return nullptr;
    }
    switch (r->code) {
        case REF_CONS0:
            // A constructor without an argument becomes a 1-element table holding only its index.
            // parsematch tests this index with FIRST and EQ.
            bcint_byte_or_int(c, r->index);
            compilerEmitByte(c, OP_DFTABB, 1);
            return compilerCopyType(c, r->type);
        case REF_CONS: {
            // A constructor with an argument becomes a 2-element table of index and argument.
            // parsematch reads the argument back with FETCHB 1.
            bcint_byte_or_int(c, r->index);
            Type* a = compilerParseexpression(c, d + 1);
            if (!a) return nullptr;
            compilerEmitByte(c, OP_DFTABB, 2);
            return applyType(c, {a}, r->type, true);
        }
        case REF_VAR:
            // A native variable is inlined as a constant rather than read from a slot: nil as
            // OP_NIL, and anything else as its integer value.
            if (r->mode == MODE_NATIVE) {
                Value v = Value(r->value);
                if (v == NIL)
                    compilerEmit(c, OP_NIL);
                else
                    bcint_byte_or_int(c, valueToInt(v));
            } else {
                bc_byte_or_int(c, r->index, OP_RGLOBB);
            }
            return parsegetpoint(c, d + 1, r->type);
        case REF_FIELD:
            // A field name is only meaningful after a '.' or inside a '[' field literal, never as
            // a value on its own.
            compilerPrintf(c, "Compiler : impossible ref '%s'\n", name);
            return nullptr;
        default:
            return parsecallref(c, d, r);
    }
}

// "#" name: the value of a function.
Type* parsepntfun(CompilerState* c) {
    const char* token = parserNext(c->parser);
    Ref* r = token ? compilerSearchRef(c, token) : nullptr;
    // Only refs whose code is zero or more are accepted; parseref treats such a code as a
    // function's argument count.
    if (!r || r->code < 0) {
        compilerExpected(c, "function name", token);
        return nullptr;
    }
    if (r->mode == MODE_NATIVE) {
        compilerAddLink(c, r);
        // The complement keeps native functions apart from bytecode function numbers. Native index
        // 3 is pushed as ~3 = -4, while bytecode numbers are pushed as they are, so they are zero
        // or more.
        compilerEmitInt(c, OP_INT, ~r->index);
    } else {
        bcint_byte_or_int(c, r->index);
    }
    return r == c->current ? r->type : compilerCopyType(c, r->type);
}

// ---------------------------------------------------------------- constructions

// Expressions up to the closing token, the i-th at depth d + i: gives their
// count, or -1 after a message. Their types are unified with element when it
// is given, else pushed on the type stack.
int parseitems(CompilerState* c, int d, const char* close, Type* element) {
    // Each item is compiled at depth d + n because the n earlier items are already on the stack.
    // For example, "[1 2]" compiles 1 at d and 2 at d + 1, then returns 2 on reading "]".
    for (int n = 0;; n++) {
        const char* token = parserNext(c->parser);
        if (!token) {
            compilerPrintf(c, "Compiler : '%s' expected (found EOF)\n", close);
            return -1;
        }
        if (is(token, close)) return n;
        parserGiveback(c->parser);
        Type* t = compilerParseexpression(c, d + n);
        if (!t || (element ? compilerUnif(c, t, element) : compilerStackPush(c, t))) return -1;
    }
}

Type* parsetuple(CompilerState* c, int d) {
    int n = parseitems(c, d, "]", nullptr);
    if (n < 0) return nullptr;
    // DFTABB builds a table from the n values on the stack. The tuple type is made from the n
    // types that parseitems pushed.
    bc_byte_or_int(c, n, OP_DFTABB);
    return compilerCreateTypeTuple(c, n);
}

Type* parsetable(CompilerState* c, int d) {
    // Every element unifies with this one variable, so "{1 2}" gives a table of integers. An empty
    // "{}" leaves the element type unbound.
    Type* element = compilerNewVariable(c, TYPE_U);
    int n = element ? parseitems(c, d, "}", element) : -1;
    if (n < 0) return nullptr;
    bc_byte_or_int(c, n, OP_DFTABB);
    Type* t = compilerCreateType(c, TYPE_TAB);
    if (t) t->children[0] = element;
    return t;
}

// "[" field ":" value ... "]", the first field name already read.
Type* parsefields(CompilerState* c, int d, Ref* field) {
    // The structure type comes from the first field's declaration. MKTABB creates a table of that
    // many slots; a count that is not positive is clamped to 0.
    Type* structure = field->declaration;
    bc_byte_or_int(c, structure->count > 0 ? structure->count : 0, OP_MKTABB);
    Type* literal = compilerCopyType(c, structure);
    if (!literal) return nullptr;
    for (;;) {
        Type* f = compilerCopyType(c, field->type);
        // The field's type is a function whose argument tuple holds the structure type first.
        // Unifying that structure with one copy shared by all fields keeps every field in this
        // literal on the same structure instance.
        Type* s = f ? typeRepresentative(typeRepresentative(f)->children[0])->children[0] : nullptr;
        if (!s || compilerUnif(c, s, literal) || !keyword(c, ":")) return nullptr;
        Type* v = compilerParseexpression(c, d + 1);
        // The value is parsed at d + 1 because the table under construction is on the stack. UPDTB
        // then stores it at the field's index.
        if (!v || compilerUnif(c, v, typeRepresentative(f)->children[1])) return nullptr;
        bc_byte_or_int(c, field->index, OP_UPDTB);
        const char* token = parserNext(c->parser);
        if (is(token, "]")) return literal;
        // The next token must be another field name; anything other than "]" or a field ends the
        // literal with a message.
        field = token ? compilerSearchRef(c, token) : nullptr;
        if (!field || field->code != REF_FIELD) {
            compilerExpected(c, "']'", token);
            return nullptr;
        }
    }
}

Type* parsebracket(CompilerState* c, int d) {
    const char* token = parserNext(c->parser);
    Ref* field = token ? compilerSearchRef(c, token) : nullptr;
    if (field && field->code == REF_FIELD) return parsefields(c, d, field);
    parserGiveback(c->parser);
    return parsetuple(c, d);
}

Type* parsestring(CompilerState* c) {
    ByteBuffer* b = bufferCreate();
    // The string's bytes are read up to the closing double quote into a temporary buffer. The
    // buffer is freed once the text is added as a global string.
    parserGetstring(c->parser, b, '"');
    compilerAddGlobalString(c, bufferGetstart(b), bufferGetsize(b));
    bufferDelete(b);
    // Inside a "var" initialiser the boot code has just pushed it.
    if (c->target != c->boot) bc_byte_or_int(c, compilerAddGlobalRef(c), OP_RGLOBB);
    return c->typeString;
}

Type* parsechar(CompilerState* c) {
    const char* token = parserNext(c->parser);
    if (!token) {
        compilerPrintf(c, "Compiler : 'char expected (found EOF)\n");
        return nullptr;
    }
    // Only the first byte of the token is used. The unsigned cast makes bytes 128 to 255 come out
    // as positive integers rather than negative ones.
    bcint_byte_or_int(c, (unsigned char)token[0]);
    return keyword(c, "'") ? c->typeInteger : nullptr;
}

// ---------------------------------------------------------------- assignment and update

Type* parseset(CompilerState* c, int d) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    if (!token) {
        compilerPrintf(c, "Compiler : reference expected (found EOF)\n");
        return nullptr;
    }
    Label* local = compilerSearchLabelByName(c->labels, token);
    Ref* global = local ? nullptr : compilerSearchRef(c, token);
    // Native variables are inlined as constants by parseref, so they have no slot that could be
    // stored to.
    if (global && global->code == REF_VAR && global->mode == MODE_NATIVE) {
        compilerPrintf(c, "Compiler : native constant '%s' cannot be modified\n", token);
        return nullptr;
    }
    if (!local && (!global || global->code != REF_VAR)) {
        compilerPrintf(c, "Compiler : reference expected (found '%s')\n", token);
        return nullptr;
    }
    Type* type = local ? local->type : global->type;
    if (!is(parserNext(p), ".")) {
        parserGiveback(p);
        if (!keyword(c, "=")) return nullptr;
        // The slot or global index is pushed before the value, and SLOCI or SGLOBI then stores the
        // value at that index.
        bcint_byte_or_int(c, local ? local->slot : global->index);
        Type* v = compilerParseexpression(c, d + 1);
        if (!v || compilerUnif(c, v, type)) return nullptr;
        compilerEmit(c, local ? OP_SLOCI : OP_SGLOBI);
        return type;
    }
    // Dotted form: the root container is read first, then each suffix either fetches deeper or,
    // when it is the last, stores.
    if (local)
        bc_byte_or_int(c, local->slot, OP_RLOCB);
    else
        bc_byte_or_int(c, global->index, OP_RGLOBB);
    // Each suffix is read before knowing whether it is the last one, which
    // leaves the container and the index on the stack instead of fetching.
    for (;;) {
        token = parserNext(p);
        if (!token) {
            compilerPrintf(c, "Compiler : expression or field name expected (found EOF)\n");
            return nullptr;
        }
        Ref* field = compilerSearchRef(c, token);
        Type* element;
        if (field && field->code == REF_FIELD) {
            // For a field only the types are applied here. Its index is emitted later, either as
            // the store index or with FETCHB, once it is known which one is needed.
            element = applyType(c, {type}, field->type, true);
        } else {
            field = nullptr;
            parserGiveback(p);
            // A computed index is compiled immediately at d + 1 above the container, so it is
            // already on the stack for either FETCH or STORE.
            Type* index = compilerParseterm(c, d + 1);
            if (!index) return nullptr;
            element = applyType(c, {type, index}, c->typeTableAccess, true);
        }
        if (!element) return nullptr;
        bool last = !is(parserNext(p), ".");
        if (last) {
            parserGiveback(p);
            if (field) bcint_byte_or_int(c, field->index);
            if (!keyword(c, "=")) return nullptr;
            // The value sits at d + 2, above the container and the index. For example, "set a.x.y
            // = v" emits: read a, FETCHB x, push the index of y, v, STORE.
            Type* v = compilerParseexpression(c, d + 2);
            if (!v || compilerUnif(c, v, element)) return nullptr;
            compilerEmit(c, OP_STORE);
            return element;
        }
        if (field)
            bc_byte_or_int(c, field->index, OP_FETCHB);
        else
            compilerEmit(c, OP_FETCH);
        type = element;
    }
}

// The positions of an update list, after its "[": the tuple on the stack.
Type* parseupdatevals(CompilerState* c, int d) {
    // compilerEnter is paired with compilerLeave on every path that follows a successful enter;
    // the loop leaves by break so that the leave is reached.
    if (!compilerEnter(c)) return nullptr;
    Type* result = nullptr;
    // Position i addresses element i of the tuple on the stack. The number of positions becomes
    // the arity of the resulting tuple type, and parseupdate unifies that type with the updated
    // value.
    for (int i = 0;; i++) {
        const char* token = parserNext(c->parser);
        if (!token) {
            compilerPrintf(c, "Compiler : ']' expected (found EOF)\n");
            break;
        }
        if (is(token, "]")) {
            result = compilerCreateTypeTuple(c, i);
            break;
        }
        Type* t;
        if (is(token, "_")) {
            // "_" leaves element i as it is and emits no code; its type is a fresh variable.
            t = compilerNewVariable(c, TYPE_U);
        } else if (is(token, "[")) {
            // A nested list works on a copy of the tuple: element i is fetched and updated in
            // place by the recursive call, and the leftover is then dropped, leaving the outer
            // tuple on top.
            compilerEmit(c, OP_DUP);
            bc_byte_or_int(c, i, OP_FETCHB);
            t = parseupdatevals(c, d + 1);
            compilerEmit(c, OP_DROP);
        } else {
            parserGiveback(c->parser);
            // A new value for position i is computed and then written into the tuple with UPDTB i.
            t = compilerParseexpression(c, d);
            bc_byte_or_int(c, i, OP_UPDTB);
        }
        if (!t || compilerStackPush(c, t)) break;
    }
    compilerLeave(c);
    return result;
}

Type* parseupdate(CompilerState* c, int d) {
    Type* t = compilerParseexpression(c, d);
    // The updated value itself stays on the stack as the result, and its type is the type of the
    // expression.
    if (!t || !keyword(c, "with") || !keyword(c, "[")) return nullptr;
    Type* positions = parseupdatevals(c, d + 1);
    // Unifying the positions with the value's type makes an update list with the wrong number of
    // positions fail.
    if (!positions || compilerUnif(c, positions, t)) return nullptr;
    return t;
}

// "call" f, then "[" arguments "]" or one expression giving the argument tuple.
Type* parsecall(CompilerState* c, int d) {
    Type* f = compilerParseterm(c, d);
    if (!f) return nullptr;
    Type* args;
    // With "[" the arguments are compiled one by one and CALLRB packs n of them. Otherwise a
    // single expression yields the argument tuple and CALL is emitted.
    if (is(parserNext(c->parser), "[")) {
        int n = parseitems(c, d + 1, "]", nullptr);
        if (n < 0) return nullptr;
        bc_byte_or_int(c, n, OP_CALLRB);
        args = compilerCreateTypeTuple(c, n);
    } else {
        parserGiveback(c->parser);
        args = compilerParseexpression(c, d + 1);
        compilerEmit(c, OP_CALL);
    }
    if (!args) return nullptr;
    compilerEmit(c, OP_EXEC);
    // typeCall relates the function type and the argument type to the call's result type.
    return applyType(c, {f, args}, c->typeCall, true);
}

// ---------------------------------------------------------------- fun expressions

void postpone(CompilerState* c, ByteBuffer* code, int number) {
    // The arena allocation holds the entry. If it fails, nothing is recorded.
    Postponed* e = static_cast<Postponed*>(allocMalloc(c->arena, sizeof(Postponed)));
    if (!e) return;
    e->code = code;
    e->number = number;
    Postponed** at = &c->postponed;
    while (*at && (*at)->number < number) at = &(*at)->next;
    e->next = *at;
    *at = e;
}

Type* parsesubfun(CompilerState* c) {
    // Everything the body changes is saved here and restored below. This covers the target buffer,
    // the labels, the local high mark, the loop state and the current function.
    ByteBuffer* savedTarget = c->target;
    Label* savedLabels = c->labels;
    int savedHigh = c->localHigh;
    LoopState savedLoop = enterLoop(c, 0, 0, nullptr);
    Ref* savedCurrent = c->current;

    FunBuffer* owner = static_cast<FunBuffer*>(allocMalloc(c->arena, sizeof(FunBuffer)));
    if (!owner) return nullptr;
    ByteBuffer* code = bufferCreate();
    owner->code = code;
    owner->next = c->funBuffers;
    c->funBuffers = owner;
    // Two ints are reserved as a header and filled in after the body compiles: at offset 0 the
    // frame's argument count, and at offset 4 the local high mark.
    bufferAddint(code, 0);
    bufferAddint(code, 0);
    c->target = code;
    c->labels = nullptr;
    // With no current function, "return" is not treated as a return inside the body, since
    // parseterm requires c->current, and refs are never treated as recursive.
    c->current = nullptr;

    Type* result = nullptr;
    // compilerParseargs binds the argument names to slots 0 to n-1 and pushes their types. The
    // tuple created below takes those n types.
    int n = compilerParseargs(c);
    Type* f = n >= 0 ? compilerCreateType(c, TYPE_FUN) : nullptr;
    int number = -1;
    // Every enclosing label is counted, shadowed ones included, because each of them is copied.
    int captured = compilerNblabels(savedLabels);
    if (f) {
        f->children[0] = compilerCreateTypeTuple(c, n);
        f->children[1] = compilerNewVariable(c, TYPE_U);
        // The enclosing names follow as further arguments, slots n, n + 1, ...
        // from the newest; they are searched after the explicit arguments and
        // newest first, as they were outside.
        Label* first = nullptr;
        Label** tail = &first;
        int slot = n;
        for (Label* l = savedLabels; l; l = l->next) {
            Label* copy = compilerAddLabel(c, nullptr, l->name, slot++, l->type);
            if (!copy) break;
            *tail = copy;
            tail = &copy->next;
        }
        // The argument labels are newest first. The copies of the enclosing names are appended
        // after the last argument, so an argument shadows an outer name with the same spelling.
        if (c->labels) {
            Label* last = c->labels;
            while (last->next) last = last->next;
            last->next = first;
        } else {
            c->labels = first;
        }
        number = c->nextFunction++;
        // For example, "fun a b = ..." with enclosing x (newest) and y gives slots a=0, b=1, x=2,
        // y=3, so new locals start at 4.
        c->localHigh = n + captured;
        Type* body = compilerParseprogram(c, 0);
        if (body && compilerUnif(c, body, f->children[1]) == 0) {
            compilerEmit(c, OP_RET);
            bufferSetint(code, 0, n + captured);
            bufferSetint(code, 4, c->localHigh);
            compilerPrintTyped(c, f, "\n", "Compiler (%x): dynamic function : ", (unsigned)number);
            // The finished code is kept aside. compilerFlushPostponed appends it to the main code
            // later, in number order.
            postpone(c, code, number);
            result = f;
        }
    }

    c->target = savedTarget;
    c->labels = savedLabels;
    c->localHigh = savedHigh;
    leaveLoop(c, savedLoop);
    c->current = savedCurrent;
    if (!result) return nullptr;
    // The closure: the function and the values of the names in scope.
    bcint_byte_or_int(c, number);
    for (Label* l = savedLabels; l; l = l->next) bc_byte_or_int(c, l->slot, OP_RLOCB);
    bc_byte_or_int(c, 1 + captured, OP_DFTABB);
    return result;
}

// ---------------------------------------------------------------- patterns

Type* parselocals(CompilerState* c, Type* value = nullptr);

Type* parsetuplepattern(CompilerState* c) {
    int i = 0;
    // The tuple stays on the stack throughout. Each bound element is read from a duplicate with
    // DUP and FETCHB i, and the sub-pattern then consumes it.
    for (;; i++) {
        const char* token = parserNext(c->parser);
        if (!token) {
            compilerPrintf(c, "Compiler : ']' expected (found EOF)\n");
            return nullptr;
        }
        if (is(token, "]")) break;
        Type* t;
        if (is(token, "_")) {
            // "_" emits no code: the element is never fetched.
            t = compilerNewVariable(c, TYPE_U);
        } else {
            parserGiveback(c->parser);
            compilerEmit(c, OP_DUP);
            bc_byte_or_int(c, i, OP_FETCHB);
            t = parselocals(c);
        }
        if (!t || compilerStackPush(c, t)) return nullptr;
    }
    // Removes the tuple once every element has been taken from it.
    compilerEmit(c, OP_DROP);
    return compilerCreateTypeTuple(c, i);
}

// "(" e1 :: e2 :: ... last ")": heads take the first elements, the last name the rest.
Type* parselistpattern(CompilerState* c) {
    ParserState* p = c->parser;
    // All heads share one element type, and the final name takes the whole list type.
    Type* element = compilerNewVariable(c, TYPE_U);
    Type* list = listOf(c, element);
    if (!element || !list) return nullptr;
    for (;;) {
        const char* token = parserNext(p);
        if (!token) {
            compilerPrintf(c, "Compiler : term expected (found EOF)\n");
            return nullptr;
        }
        if (is(token, "_") || (islabel(token) && !is(token, "[") && !is(token, "("))) {
            bool skip = is(token, "_");
            // The name is kept in a copy while the parser reads the following token.
            char* name = compilerStringCopy(c, token);
            if (!name) return nullptr;
            // A closing ")" after the name makes it the last name, which binds the remaining list
            // itself. "_" in that place discards the list.
            if (is(parserNext(p), ")")) {
                if (skip) {
                    compilerEmit(c, OP_DROP);
                } else {
                    Label* l = newLocal(c, name, list);
                    if (!l) return nullptr;
                    bc_byte_or_int(c, l->slot, OP_SLOCB);
                }
                return list;
            }
            parserGiveback(p);
            if (!skip) {
                Type* t = compilerNewVariable(c, TYPE_U);
                Label* l = t ? newLocal(c, name, t) : nullptr;
                if (!l || compilerUnif(c, t, element)) return nullptr;
                // FIRST pushes the head and leaves the list under it, since the list is used again
                // right after the head is stored.
                compilerEmit(c, OP_FIRST);
                bc_byte_or_int(c, l->slot, OP_SLOCB);
            }
        } else if (is(token, "[") || is(token, "(")) {
            parserGiveback(p);
            // A nested pattern consumes the head that FIRST pushed, and its type must match the
            // element type.
            compilerEmit(c, OP_FIRST);
            Type* t = parselocals(c);
            if (!t || compilerUnif(c, t, element)) return nullptr;
        } else {
            compilerPrintf(c, "Compiler : unexpected term '%s'\n", token);
            return nullptr;
        }
        if (!keyword(c, "::")) return nullptr;
        // Replaces the list with its tail, element 1 of the cell, before the next pattern.
        // parseforin uses the same layout, with element 0 as the head and element 1 as the tail.
        compilerEmitByte(c, OP_FETCHB, 1);
    }
}

// A pattern: consumes the value on top of the stack and binds names. value:
// the type of that value when the caller unifies the pattern with it next; a
// name then takes that type itself, as a fresh variable would be linked to it.
Type* parselocals(CompilerState* c, Type* value) {
    // Every branch consumes the value on top of the stack: "_" drops it, a name stores it into a
    // new slot, and the tuple and list forms take it apart.
    if (!compilerEnter(c)) return nullptr;
    const char* token = parserNext(c->parser);
    Type* t = nullptr;
    if (!token) {
        compilerPrintf(c, "Compiler : term expected (found EOF)\n");
    } else if (is(token, "_")) {
        compilerEmit(c, OP_DROP);
        t = compilerNewVariable(c, TYPE_U);
    } else if (is(token, "[")) {
        t = parsetuplepattern(c);
    } else if (is(token, "(")) {
        t = parselistpattern(c);
    } else if (islabel(token)) {
        // When value is given, the name's label uses the type directly. The caller's unification
        // with value then succeeds at once.
        t = value ? typeRepresentative(value) : compilerNewVariable(c, TYPE_U);
        Label* l = t ? newLocal(c, token, t) : nullptr;
        if (l)
            bc_byte_or_int(c, l->slot, OP_SLOCB);
        else
            t = nullptr;
    } else {
        compilerPrintf(c, "Compiler : unexpected term '%s'\n", token);
    }
    compilerLeave(c);
    return t;
}

// ---------------------------------------------------------------- let, if, loops

Type* parselet(CompilerState* c, int d) {
    // Form "let e -> pattern in body". The value is compiled at d, the pattern consumes it, and
    // the body is compiled at d again.
    Type* value = compilerParseexpression(c, d);
    if (!value || !keyword(c, "->")) return nullptr;
    int before = compilerNblabels(c->labels);
    Type* pattern = parselocals(c, value);
    Type* body = nullptr;
    if (pattern && compilerUnif(c, pattern, value) == 0) {
        compilerCoverLocals(c);
        if (keyword(c, "in")) body = compilerParseexpression(c, d);
    }
    // Names bound by the pattern are removed whether or not the body compiled.
    dropLocals(c, before);
    return body;
}

Type* parseif(CompilerState* c, int d) {
    Type* condition = compilerParseexpression(c, d);
    // The condition must be an integer. ELSE jumps to the else branch when the condition is false.
    if (!condition || compilerUnif(c, condition, c->typeInteger) || !keyword(c, "then")) return nullptr;
    int otherwise = compilerEmitJump(c, OP_ELSE);
    Type* then = compilerParseexpression(c, d);
    if (!then) return nullptr;
    int end = compilerEmitJump(c, OP_GOTO);
    compilerPatchJump(c, otherwise);
    if (is(parserNext(c->parser), "else")) {
        Type* other = compilerParseexpression(c, d);
        if (!other || compilerUnif(c, other, then)) return nullptr;
    } else {
        parserGiveback(c->parser);
        // Without "else" the false path yields nil. Because nil's type is a fresh variable, the
        // result keeps the type of the then branch.
        compilerEmit(c, OP_NIL);
    }
    compilerPatchJump(c, end);
    return then;
}

// Writes the loop's exit test: gives the position of the `else` (the target
// of "break"); *jump receives its operand, patched after the loop.
int exitTest(CompilerState* c, int* jump) {
    // The position returned lies before the ELSE, and break jumps back to it. break pushes 0
    // there, the test sees false and leaves the loop, and the break value stays as the loop's
    // result.
    int at = compilerPosition(c);
    *jump = compilerEmitJump(c, OP_ELSE);
    return at;
}

// The test of a walk down the list held in slot e, which goes on while the
// slot is not nil: gives the position to come back to, and the exit test's
// as exitTest does.
int listWalkTest(CompilerState* c, int e, int* exit, int* jump) {
    int start = compilerPosition(c);
    // Reads slot e and compares it with nil. While it is not nil, the ELSE emitted by exitTest
    // falls through into the body.
    bc_byte_or_int(c, e, OP_RLOCB);
    compilerEmit(c, OP_NIL);
    compilerEmit(c, OP_NE);
    *exit = exitTest(c, jump);
    return start;
}

Type* parsewhile(CompilerState* c, int d) {
    // Nil is the loop's result when the body never runs. Each pass drops the previous result
    // before the body pushes a new one.
    compilerEmit(c, OP_NIL);
    int start = compilerPosition(c);
    // The condition is compiled at d + 1 because the result value occupies depth d.
    Type* condition = compilerParseexpression(c, d + 1);
    if (!condition || compilerUnif(c, condition, c->typeInteger) || !keyword(c, "do")) return nullptr;
    int jump;
    int exit = exitTest(c, &jump);
    compilerEmit(c, OP_DROP);
    Type* type = compilerNewVariable(c, TYPE_U);
    if (!type || !loopBody(c, d, exit, type)) return nullptr;
    // Jumps back to the condition. The exit jump is then patched to land after this GOTO, where
    // the last body value, or nil, remains.
    compilerEmitJumpTo(c, OP_GOTO, start);
    compilerPatchJump(c, jump);
    return type;
}

// for x in list do body
Type* parseforin(CompilerState* c, int d, const char* name) {
    Type* value = compilerParseexpression(c, d);
    Type* element = compilerNewVariable(c, TYPE_U);
    Type* list = listOf(c, element);
    if (!value || !list || compilerUnif(c, value, list)) return nullptr;
    int before = compilerNblabels(c->labels);
    // Two hidden slots are used: the unnamed one (slot e) holds the rest of the list still to
    // visit, and x (slot e + 1) holds the current element.
    Label* rest = newLocal(c, "", list);
    Label* x = rest ? newLocal(c, name, element) : nullptr;
    if (!x) return nullptr;
    compilerCoverLocals(c);
    int e = rest->slot;
    // The list is stored into slot e, and its head, element 0, into x's slot, which consumes both
    // copies. Nil then becomes the default result.
    compilerEmit(c, OP_DUP);
    bc_byte_or_int(c, e, OP_SLOCB);
    compilerEmitByte(c, OP_FETCHB, 0);
    bc_byte_or_int(c, e + 1, OP_SLOCB);
    compilerEmit(c, OP_NIL);
    int jump, exit;
    int start = listWalkTest(c, e, &exit, &jump);
    Type* type = nullptr;
    if (keyword(c, "do")) {
        compilerEmit(c, OP_DROP);
        type = compilerNewVariable(c, TYPE_U);
        if (type && loopBody(c, d, exit, type)) {
            // Advance: the tail of slot e becomes the new rest, and its head becomes the new x.
            // Then the loop returns to the nil test.
            bc_byte_or_int(c, e, OP_RLOCB);
            compilerEmitByte(c, OP_FETCHB, 1);
            compilerEmit(c, OP_DUP);
            bc_byte_or_int(c, e, OP_SLOCB);
            compilerEmitByte(c, OP_FETCHB, 0);
            bc_byte_or_int(c, e + 1, OP_SLOCB);
            compilerEmitJumpTo(c, OP_GOTO, start);
            compilerPatchJump(c, jump);
        } else {
            type = nullptr;
        }
    }
    dropLocals(c, before);
    return type;
}

// for x = list do body: x runs over the list and its tails.
Type* parseforlist(CompilerState* c, int d, Label* x) {
    Type* list = listOf(c, compilerNewVariable(c, TYPE_U));
    // The loop variable is itself the cursor. Its type must be a list, and each pass sets it to
    // its own tail, so the body sees the list, then each tail, until nil.
    if (!list || compilerUnif(c, x->type, list)) return nullptr;
    int e = x->slot;
    bc_byte_or_int(c, e, OP_SLOCB);
    compilerEmit(c, OP_NIL);
    int jump, exit;
    int start = listWalkTest(c, e, &exit, &jump);
    if (!keyword(c, "do")) return nullptr;
    compilerEmit(c, OP_DROP);
    Type* type = compilerNewVariable(c, TYPE_U);
    if (!type || !loopBody(c, d, exit, type)) return nullptr;
    bc_byte_or_int(c, e, OP_RLOCB);
    compilerEmitByte(c, OP_FETCHB, 1);
    bc_byte_or_int(c, e, OP_SLOCB);
    compilerEmitJumpTo(c, OP_GOTO, start);
    compilerPatchJump(c, jump);
    return type;
}

// for i = start; condition [; step] do body
Type* parsefornum(CompilerState* c, int d, Label* x) {
    int e = x->slot;
    // The start value, already on the stack, goes into the loop variable's slot. Nil is the
    // default result.
    bc_byte_or_int(c, e, OP_SLOCB);
    compilerEmit(c, OP_NIL);
    int start = compilerPosition(c);
    Type* condition = compilerParseexpression(c, d + 1);
    if (!condition || compilerUnif(c, condition, c->typeInteger)) return nullptr;
    int jump;
    int exit = exitTest(c, &jump);
    const char* token = parserNext(c->parser);
    if (!token) {
        compilerPrintf(c, "Compiler : 'do' expected (found EOF)\n");
        return nullptr;
    }
    Type* type = compilerNewVariable(c, TYPE_U);
    if (!type) return nullptr;
    if (is(token, ";")) {
        // The step text comes before "do" but must run after each body. The GOTO therefore skips
        // over the step code, and the body later jumps back to it.
        int toBody = compilerEmitJump(c, OP_GOTO);
        int step = compilerPosition(c);
        Type* next = compilerParseexpression(c, d + 1);
        // The step expression gives the next value, which must have the variable's type. It is
        // stored and followed by a jump back to the condition.
        if (!next || compilerUnif(c, next, x->type)) return nullptr;
        bc_byte_or_int(c, e, OP_SLOCB);
        compilerEmitJumpTo(c, OP_GOTO, start);
        if (!keyword(c, "do")) return nullptr;
        compilerPatchJump(c, toBody);
        compilerEmit(c, OP_DROP);
        if (!loopBody(c, d, exit, type)) return nullptr;
        compilerEmitJumpTo(c, OP_GOTO, step);
    } else {
        parserGiveback(c->parser);
        // Without a step, the variable must be an integer and is increased by 1 after each body.
        // For example, with start 0 and a condition that holds for 0, 1 and 2, the body runs three
        // times.
        if (compilerUnif(c, x->type, c->typeInteger) || !keyword(c, "do")) return nullptr;
        compilerEmit(c, OP_DROP);
        if (!loopBody(c, d, exit, type)) return nullptr;
        bc_byte_or_int(c, e, OP_RLOCB);
        compilerEmitByte(c, OP_INTB, 1);
        compilerEmit(c, OP_ADD);
        bc_byte_or_int(c, e, OP_SLOCB);
        compilerEmitJumpTo(c, OP_GOTO, start);
    }
    compilerPatchJump(c, jump);
    return type;
}

Type* parsefor(CompilerState* c, int d) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    if (!token || !islabel(token)) {
        compilerExpected(c, "label", token);
        return nullptr;
    }
    // The name is copied before the next token is read.
    char* name = compilerStringCopy(c, token);
    token = parserNext(p);
    if (!name) return nullptr;
    if (is(token, "in")) return parseforin(c, d, name);
    if (!is(token, "=")) {
        compilerPrintf(c, "Compiler : 'in' or '=' expected (found EOF)\n");
        return nullptr;
    }
    Type* value = compilerParseexpression(c, d);
    if (!value) return nullptr;
    token = parserNext(p);
    if (!token) {
        compilerPrintf(c, "Compiler : 'do' or ';' expected (found EOF)\n");
        return nullptr;
    }
    // A ";" after the start value selects the counting loop; anything else is given back and
    // selects the walk over a list and its tails.
    bool counting = is(token, ";");
    if (!counting) parserGiveback(p);
    int before = compilerNblabels(c->labels);
    // The loop variable takes the type of the start value. The counting and list forms then
    // constrain it further.
    Label* x = newLocal(c, name, value);
    Type* type = nullptr;
    if (x) {
        compilerCoverLocals(c);
        type = counting ? parsefornum(c, d, x) : parseforlist(c, d, x);
    }
    dropLocals(c, before);
    return type;
}

// ---------------------------------------------------------------- match, break, return

Type* parsematch(CompilerState* c, int d) {
    ParserState* p = c->parser;
    // Form "match e with (C p -> ...) | (C2 -> ...) | (_ -> ...)". The scrutinee stays on the
    // stack while its tag is tested against each case.
    Type* scrutinee = compilerParseexpression(c, d);
    if (!scrutinee || !keyword(c, "with")) return nullptr;
    Type* result = compilerNewVariable(c, TYPE_U);
    std::vector<int> ends;
    for (;;) {
        if (!keyword(c, "(")) return nullptr;
        const char* token = parserNext(p);
        if (is(token, "_")) {
            // A "_" case drops the scrutinee and ends the match with its program. No nil fallback
            // follows it.
            compilerEmit(c, OP_DROP);
            if (!keyword(c, "->")) return nullptr;
            Type* t = compilerParseprogram(c, d);
            if (!t || compilerUnif(c, t, result) || !keyword(c, ")")) return nullptr;
            break;
        }
        Ref* r = token ? compilerSearchRef(c, token) : nullptr;
        if (!r || (r->code != REF_CONS && r->code != REF_CONS0)) {
            compilerExpected(c, "constructor", token);
            return nullptr;
        }
        // FIRST pushes the scrutinee's tag, the constructor's index, and EQ compares them. On a
        // mismatch ELSE jumps to the next case with the scrutinee still on the stack.
        compilerEmit(c, OP_FIRST);
        bcint_byte_or_int(c, r->index);
        compilerEmit(c, OP_EQ);
        int next = compilerEmitJump(c, OP_ELSE);
        int before = compilerNblabels(c->labels);
        Type* sum;
        if (r->code == REF_CONS) {
            // Replaces the scrutinee with its argument, element 1, which the pattern then
            // consumes. A constructor without an argument just drops it.
            compilerEmitByte(c, OP_FETCHB, 1);
            Type* pattern = parselocals(c);
            sum = pattern ? applyType(c, {pattern}, r->type, true) : nullptr;
        } else {
            compilerEmit(c, OP_DROP);
            sum = compilerCopyType(c, r->type);
        }
        Type* t = nullptr;
        // Unifying the constructor's type with the scrutinee makes every case agree on one sum
        // type.
        if (sum && compilerUnif(c, sum, scrutinee) == 0 && keyword(c, "->")) {
            compilerCoverLocals(c);
            t = compilerParseprogram(c, d);
        }
        dropLocals(c, before);
        if (!t || compilerUnif(c, t, result) || !keyword(c, ")")) return nullptr;
        ends.push_back(compilerEmitJump(c, OP_GOTO));
        compilerPatchJump(c, next);
        if (!is(parserNext(p), "|")) {
            parserGiveback(p);
            // When no case matches, control reaches this point with the scrutinee still on the
            // stack. It is dropped, and the match gives nil.
            compilerEmit(c, OP_DROP);
            compilerEmit(c, OP_NIL);
            break;
        }
    }
    // Every matched case jumps to this common end once the whole match is compiled.
    for (int end : ends) compilerPatchJump(c, end);
    return result;
}

Type* parsebreak(CompilerState* c, int d) {
    if (!c->loopType) {
        compilerPrintf(c, "Compiler : 'break' unexpected (not in a loop)\n");
        return nullptr;
    }
    Type* v = compilerParseexpression(c, d);
    if (!v || compilerUnif(c, v, c->loopType)) return nullptr;
    // When break sits deeper than the loop body, SKIPB adjusts the stack by the difference d -
    // loopDepth before the jump. For example, a break two entries deep gives SKIPB 2.
    if (d != c->loopDepth) bc_byte_or_int(c, d - c->loopDepth, OP_SKIPB);
    // The 0 feeds the exit test, which is false, so the loop ends with the break value as its
    // result.
    compilerEmitByte(c, OP_INTB, 0);
    compilerEmitJumpTo(c, OP_GOTO, c->loopExit);
    // A fresh variable lets break stand wherever any type is expected, since no value arrives at
    // its own position.
    return compilerNewVariable(c, TYPE_U);
}

Type* parsereturn(CompilerState* c, int d) {
    Type* v = compilerParseexpression(c, d);
    // The value must match the result type of the current function, which is child 1 of its
    // function type. parseterm reaches this only when c->current is set.
    if (!v || compilerUnif(c, v, typeRepresentative(c->current->type)->children[1])) return nullptr;
    // At depth d, SKIPB first adjusts the stack by d entries before RET.
    if (d) bc_byte_or_int(c, d, OP_SKIPB);
    compilerEmit(c, OP_RET);
    return compilerNewVariable(c, TYPE_U);
}

Type* parseterm(CompilerState* c, int d) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    if (!token) {
        compilerPrintf(c, "Compiler : term expected (found EOF)\n");
        return nullptr;
    }
    if (is(token, "(")) {
        Type* t = compilerParseprogram(c, d);
        return t && keyword(c, ")") ? t : nullptr;
    }
    if (is(token, "[")) return parsebracket(c, d);
    if (is(token, "{")) return parsetable(c, d);
    if (is(token, "if")) return parseif(c, d);
    if (is(token, "let")) return parselet(c, d);
    if (is(token, "while")) return parsewhile(c, d);
    if (is(token, "for")) return parsefor(c, d);
    if (is(token, "match")) return parsematch(c, d);
    if (is(token, "break")) return parsebreak(c, d);
    if (is(token, "set")) return parseset(c, d);
    if (is(token, "call")) return parsecall(c, d);
    if (is(token, "update")) return parseupdate(c, d);
    if (is(token, "return") && c->current) return parsereturn(c, d);
    if (is(token, "fun")) return parsesubfun(c);
    if (is(token, "nil")) {
        compilerEmit(c, OP_NIL);
        return compilerNewVariable(c, TYPE_U);
    }
    if (is(token, "'")) return parsechar(c);
    if (islabel(token)) return parseref(c, d, token);
    if (isdecimal(token)) {
        bcint_byte_or_int(c, zlk_atoi(token, 1));
        return c->typeInteger;
    }
    // A hexadecimal literal such as "0x1F" is parsed after its prefix and truncated to 32 bits.
    if (token[0] == '0' && token[1] == 'x' && ishexadecimal(token + 2)) {
        bcint_byte_or_int(c, int32_t(zlk_htoi(token + 2)));
        return c->typeInteger;
    }
    if (token[0] == '"') return parsestring(c);
    if (is(token, "#")) return parsepntfun(c);
    compilerPrintf(c, "Compiler : unexpected term '%s'\n", token);
    return nullptr;
}

}  // namespace

Type* compilerParseterm(CompilerState* c, int d) {
    // The public entry brackets the term with compilerEnter and compilerLeave, and gives null if
    // entering fails.
    if (!compilerEnter(c)) return nullptr;
    Type* t = parseterm(c, d);
    compilerLeave(c);
    return t;
}

int compilerParseargs(CompilerState* c) {
    int n = 0;
    for (;;) {
        const char* token = parserNext(c->parser);
        // Reads names up to "=" and returns their count. For example, "a b =" gives 2, with a in
        // slot 0 and b in slot 1.
        if (is(token, "=")) return n;
        if (!token || !islabel(token)) {
            compilerExpected(c, "argument or '='", token);
            return -1;
        }
        Type* v = compilerNewVariable(c, TYPE_U);
        // Each argument's fresh type variable is pushed on the type stack. parsesubfun then builds
        // the argument tuple from these n types.
        if (!v || compilerStackPush(c, v)) return -1;
        Label* l = compilerAddLabel(c, c->labels, token, n++, v);
        if (!l) return -1;
        c->labels = l;
    }
}

void compilerFlushPostponed(CompilerState* c) {
    for (Postponed* e = c->postponed; e; e = e->next) {
        // The current size of the main code is recorded as the function's start offset, and the
        // function's code is appended after it. Entries are visited in ascending number order.
        bufferAddint(c->functions, bufferGetsize(c->code));
        bufferAddstr(c->code, bufferGetstart(e->code), bufferGetsize(e->code));
    }
    // Clears the list head once every entry has been appended.
    c->postponed = nullptr;
}
