#pragma once

#include <QByteArray>

#include <array>

// Magma in cipher feedback mode with a 64-bit register and 64-bit feedback
// (GOST R 34.13-2015, m = n = s = 64). The configuration tool derives its keys
// and registers the same way, so none of this may change.

using CfbRegister = std::array<uchar, 8>;

// The 32-byte cipher key: the first 32 bytes of key when it has that many,
// otherwise its SHA3-256 digest. A pass phrase enters as its UTF-8 bytes.
QByteArray cipherKey(const QByteArray &key);

// The register a message starts from: the first 8 bytes of the MD5 digest of
// the seed's 4 bytes in memory order, which are the bytes sent as the seed.
CfbRegister cfbInitialRegister(qint32 seed);

// The output is as long as the input; a last partial block takes the leading
// bytes of its gamma. key goes through cipherKey first.
QByteArray cfbEncrypt(const QByteArray &data, const QByteArray &key, qint32 seed);
QByteArray cfbDecrypt(const QByteArray &data, const QByteArray &key, qint32 seed);
QByteArray cfbEncryptFrom(const QByteArray &data, const QByteArray &key, const CfbRegister &start);
QByteArray cfbDecryptFrom(const QByteArray &data, const QByteArray &key, const CfbRegister &start);
