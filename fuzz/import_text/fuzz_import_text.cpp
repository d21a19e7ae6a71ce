// Fuzzes the certificate and PKCS#7 file readers of the import (DER and the
// Base64 text rebuilt as PEM) and, on a decoded certificate, the certificate
// reader and the label rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "impcer.h"
#include "imppk7.h"
#include "x509cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    const bool der = size >= 2 && data[0] == 0x30 && data[1] == 0x82;

    CImportCer cer({});
    if (cer.ReadCertBytes(bytes, der, 1 << 20) == 0 && cer.Cert() != nullptr) {
        std::string label;
        GetCertLabel(cer.Cert(), label);
        CX509Cert x;
        if (x.Parse(cer.Cert()) == 0) (void)x.Valid();
        std::vector<unsigned char> value(x.GetCertValue(), x.GetCertValue() + x.GetCertValueLength());
        if (!value.empty()) x.Parse(value.data(), static_cast<std::uint32_t>(value.size()));
    }
    // The byte form of the reader on the raw input as well.
    CX509Cert raw;
    if (size > 0) raw.Parse(data, static_cast<std::uint32_t>(size));

    CImportP7 p7({});
    if (p7.ReadP7Bytes(bytes, der, 1 << 20) == 0) {
        STACK_OF(X509)* certs = p7.Certificates();
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
            std::string label;
            GetCertLabel(sk_X509_value(certs, i), label);
        }
    }
    return 0;
}
