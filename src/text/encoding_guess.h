/// A guess of the encoding an input is written in, from its first bytes:
/// what -f auto reads each input as, and what tells a user that an input
/// read as GB2312 is likely not GB2312.
#pragma once

#include <cstddef>
#include <span>

#include "text/encodings.h"

namespace kelsor {

/// How much of an input the guess is made from: the bytes the binary check
/// reads too.
inline constexpr std::size_t encoding_guess_bytes = std::size_t{64} * 1024;

/// UTF-8 for a UTF-8 byte order mark, or for valid UTF-8 that holds at least
/// one character beyond ASCII; otherwise GBK when a pair stands that only
/// GBK defines (a lead 0x81-0xA0 with any GBK trail, or a lead 0xA1-0xFE
/// with a trail 0x40-0xA0 but 0x7F, which GB2312 reads as two bytes, the
/// second of them often markup); otherwise GB2312. `head` is the input's
/// first bytes, and may end inside a character: what stands cut at its end
/// counts neither way.
InputEncoding guess_input_encoding(std::span<const unsigned char> head);

}  // namespace kelsor
