#pragma once

// The data of a Telnet stream, doubled and undoubled many bytes at a time: with the processor's
// byte shuffles where it has them (x86-64 with SSSE3), else eight bytes at a time. Each call goes
// as far as whole steps go and leaves the last few bytes to the caller's byte-by-byte code.
namespace telnetspans {

// Copies data from at to to with every 0xFF doubled; to needs room for twice the input, and a
// few bytes past what it writes may be overwritten within that room.
void Double(const char *&at, const char *end, char *&to);
// Copies Telnet data from at to to with every doubled 0xFF made one, and stops at an IAC that
// begins a command (at then points at it) or near the end; to needs room for the input, and a
// few bytes past what it writes may be overwritten within that room.
void Undouble(const char *&at, const char *end, char *&to);

} // namespace telnetspans
