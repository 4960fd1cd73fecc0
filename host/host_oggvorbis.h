// The Ogg Vorbis package: decoding a whole file held in a string to 16-bit
// PCM piece by piece, and incremental VBR encoding of 16-bit mono or stereo
// PCM, through libogg, libvorbis, vorbisenc and vorbisfile.
//
// For programs: the encoder takes whole frames only, per call and per
// 4096-byte staging chunk (2048 bytes for mono): the bytes of a trailing
// partial frame are dropped, not kept for the next call, so feed pieces of
// whole frames (whole chunks give the very stream of one call).
#pragma once

struct Memory;

int oggvorbisInit(Memory* memory);
