// The core package: identity, integers, lists, tables, system services.
#pragma once

struct Memory;

int stdlibCore(Memory* memory);
