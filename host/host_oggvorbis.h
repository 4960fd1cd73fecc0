// The Ogg Vorbis package: decoding a whole file held in a string to 16-bit
// PCM piece by piece, and incremental VBR encoding of 16-bit mono or stereo
// PCM, through libogg, libvorbis, vorbisenc and vorbisfile.
#pragma once

struct Memory;

int oggvorbisInit(Memory* memory);
