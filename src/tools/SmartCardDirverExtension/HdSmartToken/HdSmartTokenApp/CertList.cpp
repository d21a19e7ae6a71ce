#include "CertList.h"

namespace hdsmarttoken {
namespace {

constexpr unsigned char kSeparator = 0x7C;

bool SeparatorAt(const NSData& list, std::size_t pos) {
    return pos + 1 < list.size() && list[pos] == kSeparator && list[pos + 1] == kSeparator;
}

}  // namespace

std::size_t DerSequenceLength(const unsigned char* data, std::size_t size) {
    if (data == nullptr || size < 2 || data[0] != 0x30) return 0;
    std::size_t header = 2;
    std::size_t contents = data[1];
    if (data[1] & 0x80) {
        const std::size_t n = data[1] & 0x7F;
        // Indefinite (0x80) or longer than four length bytes: not a certificate here.
        if (n == 0 || n > 4 || size < 2 + n) return 0;
        contents = 0;
        for (std::size_t i = 0; i < n; ++i) contents = (contents << 8) | data[2 + i];
        header += n;
    }
    if (contents > size - header) return 0;
    return header + contents;
}

std::vector<NSData> ReadCertList(const NSData& list) {
    std::vector<NSData> pieces;
    std::size_t pos = 0;
    bool pieceStarts = !list.empty();
    while (pieceStarts && pieces.size() < kMaxCertPieces) {
        std::size_t end = pos;
        // The element's own length decides where a certificate ends, so a
        // 0x7C 0x7C inside it does not cut it.
        const std::size_t der = DerSequenceLength(list.data() + pos, list.size() - pos);
        if (der != 0 && (pos + der == list.size() || SeparatorAt(list, pos + der))) {
            end = pos + der;
        } else {
            while (end < list.size() && !SeparatorAt(list, end)) ++end;
        }
        pieces.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(pos),
                            list.begin() + static_cast<std::ptrdiff_t>(end));
        // A separator after the piece starts another one (empty when the list
        // ends there).
        pieceStarts = SeparatorAt(list, end);
        pos = end + 2;
    }
    return pieces;
}

}  // namespace hdsmarttoken
