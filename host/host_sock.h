// The sockets package: IPv4 TCP servers and connections, UDP, host names.
#pragma once

struct Memory;

int socketInit(Memory* memory);
// The hardware addresses of the link-level interfaces other than "lo", twelve
// upper-case hexadecimal digits each, into text (size bytes, NUL included).
// Gives the length written.
int get_mac_addrs(char* text, int size);
