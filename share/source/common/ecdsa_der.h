// ECDSA signatures as a token gives them (CKM_ECDSA: r || s, each half the
// size) and as X.509 and the token framework name them (the DER
// Ecdsa-Sig-Value).
#pragma once

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <memory>
#include <vector>

namespace keydesk {

// The DER form of r || s; empty when raw is not such a pair.
inline std::vector<unsigned char> EcdsaRawToDer(const std::vector<unsigned char>& raw) {
    if (raw.empty() || raw.size() % 2 != 0) return {};
    struct SigFree {
        void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
    };
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) return {};
    return der;
}

}  // namespace keydesk
