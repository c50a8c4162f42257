#pragma once

#include <QtGlobal>

// The block cipher of GOST R 34.12-2015, "Magma": 64-bit block, 256-bit key.
// Blocks and keys are big-endian words, as the standard writes them, so the
// standard's own test example holds byte for byte. Only encryption exists:
// the feedback mode never needs the inverse.

// The round function g: add the round key, substitute every nibble, rotate
// left by 11.
quint32 magmaRound(quint32 a, quint32 k);

// Encrypts the 8 bytes at in into out under the 32 key bytes at key. in and
// out may be the same buffer.
void magmaBlock(const uchar *in, uchar *out, const uchar *key);
