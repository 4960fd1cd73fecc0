// The lexer over one text held in memory, the character classes and the
// number readers (also used by the string and JSON natives).
#pragma once
#include <cstdint>

struct ByteBuffer;
struct PathModel;
struct TermChannel;

// Character classes and number readers: plain functions on bytes and
// NUL-terminated strings. They never read past the string's terminator.
int ishex(int c);
int isletnum(int c);
int islabel(const char* s);
int isdecimal(const char* s);
int ishexadecimal(const char* s);
int isfloat(const char* s);
int ctoh(int n);
int htoc(int c);
int32_t zlk_atoi(const char* s, int octal);
uint32_t zlk_htoi(const char* s);
float zlk_atofExt(const char* s, const char** end);
float zlk_atof(const char* s);

// One text being cut into tokens. The lexer works in place: the byte after the
// current token is replaced by a NUL (and put back before reading on), so a
// token is a C string inside `text` that stays valid until the next read.
// Lines count from 0; positions are byte indexes into `text`.
struct ParserState {
    TermChannel* channel;   // borrowed; receives every message
    char* fileName;         // own copy of the path; NULL for in-memory text
    char* text;             // own NUL-terminated copy of the whole text
    int position;           // next byte to examine
    char savedByte;         // the byte that the NUL after the token replaced
    int savedPosition;      // index of that byte; -1 when none is replaced
    char* token;            // current token; NULL after the end or a lexical error
    unsigned giveback;      // non-zero: the next read returns the current token again
    int line;               // line feeds passed so far
    int lineStart;          // index of the first byte of the current line
    int tokenLine;          // line of the current token
    int tokenLineStart;     // line start of the current token's line
    int tokenPosition;      // index of the current token's first byte
};

// The whole content of a file (path resolved by the path model), or NULL after
// writing "Parser : cannot open file %s\n" at level 2.
ParserState* parserFromFile(TermChannel* channel, PathModel* paths, const char* path);
// A parser over a copy of text, without a file name.
ParserState* parserFromData(TermChannel* channel, const char* text);
// Frees the parser, its text and its file name; NULL is ignored.
void parserDelete(ParserState* parser);

// parserNext past a given-back token.
char* parserNextToken(ParserState* parser);
// The next token, or NULL at the end of the text or after a lexical error
// (unfinished string or block comment). Comments never reach the caller.
// The compiler gives back about every other token: that path is inline.
inline char* parserNext(ParserState* parser) {
    if (parser->giveback) {
        parser->giveback = 0;
        return parser->token;
    }
    return parserNextToken(parser);
}
// The next parserNext returns the current token again (one level only).
inline void parserGiveback(ParserState* parser) {
    parser->giveback = 1;
}
// Reads the next token: 0 when it is keyword, else writes
// "Parser : '%s' expected (found '%s')\n" (or "... (found EOF)\n") and gives -5.
int parserParsekeyword(ParserState* parser, const char* keyword);
// Writes at level 8 the current token's line and a caret under its first byte.
// The token stops being NUL-terminated (the saved byte is put back).
void parserEchoposition(ParserState* parser);
// Decodes the current (string) token from its second byte up to the first
// unescaped terminator, escapes resolved, into buffer (emptied first). Gives 0.
int parserGetstring(ParserState* parser, ByteBuffer* buffer, int terminator);
// One raw token: 0 with a token, -1 at the end of the text or after an
// unfinished string, -2 after a line comment. parserNext is the caller's entry.
int parserGettoken(ParserState* parser);
