// Test-only assembler: program images from instructions written by name.
//
//   globals N                 global count (default 0)
//   link NAME                 next link name (index = order of appearance)
//   string "TEXT"             next string constant (C escapes \n \t \\ \" \xHH)
//   fun NARGS NLOCALS         starts the next function (index = order); the last is the boot function
//   NAME:                     a label in the current function
//   OPCODE [OPERAND]          an instruction; jump operands are labels, execn takes a
//                             link name or index, float takes a decimal number
//   bytes B1 B2 ...           raw bytes in the code
//   // ...                    comment
#pragma once
#include <string>
#include <vector>

// Assembles the text into a program image. Gives "" or an error message.
std::string zlkAssemble(const std::string& text, std::vector<unsigned char>& image);
// Packs an image into a program file's bytes.
std::vector<unsigned char> zlkPack(const std::vector<unsigned char>& image);
