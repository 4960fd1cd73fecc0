// Start-up: the VM's main routine, the command-line walk and the platform hooks.
#pragma once

struct Memory;

char* zelkGetUserDir(char* buffer);
int zelkGetGUID(char* buffer, int size);
const char* zelkDefaultDirectory();
char* zelkGetDesktopDir(char* buffer);
void zelkShow(Memory* memory);

// Returns 2 when -dump was read, else the exit state. *failed (when given) is set
// when the build, the load or the entry function's run ended with an error.
int mainZelk(int argc, char** argv, const char* userDirectory, const char* guid, int* failed = nullptr);
int parseandgo(Memory* memory, int argc, char** argv);
Memory* createZelk(const char* userDirectory, const char* guid);
void closeZelk(Memory* memory);
