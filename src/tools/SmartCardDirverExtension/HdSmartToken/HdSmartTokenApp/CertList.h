// The reader of the bridge's certificate list: DER certificates joined by the
// two bytes 0x7C 0x7C, nothing after the last.
#pragma once

#include <cstddef>
#include <vector>

#include "tokenkit/Foundation.h"

namespace hdsmarttoken {

// The list holds at most this many pieces (the service sends at most 10).
constexpr std::size_t kMaxCertPieces = 10;

// The pieces of a list in order, at most kMaxCertPieces. A piece that starts
// with a DER SEQUENCE whose own length ends it at a separator (or at the end
// of the list) is that element whole, even when its bytes hold 0x7C 0x7C;
// any other piece runs to the next separator. A list ending in a separator
// has an empty last piece. An empty list has no pieces.
std::vector<NSData> ReadCertList(const NSData& list);

// The length of the DER element (tag, length, contents) that starts at
// data[0] when it is a SEQUENCE with a definite length that fits in size;
// 0 otherwise.
std::size_t DerSequenceLength(const unsigned char* data, std::size_t size);

}  // namespace hdsmarttoken
