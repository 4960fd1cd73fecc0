// The file package: whole-file load, save and append, File handles,
// directory listings, deletion, times, sizes, the path model's directories,
// and the two natives that send the log channel's output to a file.
#pragma once

#include "memory.h"

struct File;

int stdlibFiles(Memory* memory);

// The ForgetFn of File values: detaches the record from the log channel,
// then closes and frees it.
void fileForget(Memory* memory, void* file, int n);
// The record of a File value; NULL for nil, another value or a closed File.
File* _fileGet(Value v);
