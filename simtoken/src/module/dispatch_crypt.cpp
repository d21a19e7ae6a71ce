// Encryption with an RSA public key and decryption with the private key,
// CKM_RSA_PKCS (PKCS#1 v1.5) and CKM_RSA_PKCS_OAEP, single-part only. A length
// query or a short buffer keeps the operation; any other answer ends it.
#include <cstring>

#include "dispatch.h"
#include "operations.h"

namespace simtoken::dispatch {
using namespace simtoken::module;

namespace {

// The padding of a mechanism and its parameters, or CKR_MECHANISM_PARAM_INVALID.
CK_RV PaddingOf(const CK_MECHANISM& mech, crypto::RsaPadding& out) {
    out = crypto::RsaPadding();
    if (mech.mechanism == CKM_RSA_PKCS) return mech.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    CK_RSA_PKCS_OAEP_PARAMS p{};
    if (mech.pParameter == nullptr || mech.ulParameterLen != sizeof p) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(&p, mech.pParameter, sizeof p);
    out.oaep = true;
    out.hash = DigestAlgorithm(p.hashAlg);
    out.mgf = MgfDigest(p.mgf);
    if (!out.hash || !out.mgf) return CKR_MECHANISM_PARAM_INVALID;
    // No source and no data (as some clients send) is the empty label; a label
    // comes only as CKZ_DATA_SPECIFIED data.
    if (p.source == 0 && p.ulSourceDataLen == 0) return CKR_OK;
    if (p.source != CKZ_DATA_SPECIFIED || (p.pSourceData == nullptr && p.ulSourceDataLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    const auto* label = static_cast<const unsigned char*>(p.pSourceData);
    if (p.ulSourceDataLen) out.label.assign(label, label + p.ulSourceDataLen);
    return CKR_OK;
}

CK_RV StartCrypt(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, Session::Op op) {
    auto lk = M().Lock();
    bool encrypt = op == Session::Op::Encrypt;
    Session* s = nullptr;
    ObjectRef ref;
    CK_RV rv = OperationInit(h, mech, key, encrypt ? "C_EncryptInit" : "C_DecryptInit", s, ref);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM_TYPE t = mech->mechanism;
    if (t != CKM_RSA_PKCS && t != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
    crypto::RsaPadding padding;
    if ((rv = PaddingOf(*mech, padding)) != CKR_OK) return rv;
    rv = KeyFits(ref, t, encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, CKK_RSA, encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
    if (rv != CKR_OK) return rv;
    s->op = op;
    s->mech = t;
    s->key = key;
    s->padding = std::move(padding);
    s->buffer.clear();
    return CKR_OK;
}

// A length query (no buffer) or a short buffer: the size, and the operation keeps running.
CK_RV SizeOnly(std::size_t size, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    *outLen = size;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

// Copies a result out, which ends the operation, unless the buffer is short.
template <typename Buffer>
CK_RV Deliver(Session& s, const Buffer& result, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::size_t size = result.size();
    if (*outLen < size) return SizeOnly(size, out, outLen);
    if (size) std::memcpy(out, result.data(), size);
    *outLen = size;
    return EndOperation(s, CKR_OK);
}

CK_RV EncryptOnce(Session& s, const CK_BYTE* data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    RunningKey running;
    if (CK_RV rv = OperationKey(s, running); rv != CKR_OK) return rv;
    EVP_PKEY* key = running.key;
    if (len > crypto::RsaMaxPlaintext(key, s.padding)) return EndOperation(s, CKR_DATA_LEN_RANGE);
    std::size_t size = crypto::SignatureSize(key);
    if (out == nullptr || *outLen < size) return SizeOnly(size, out, outLen);
    crypto::Bytes cipher;
    if (!crypto::RsaEncrypt(key, s.padding, data, len, cipher)) return EndOperation(s, CKR_FUNCTION_FAILED);
    return Deliver(s, cipher, out, outLen);
}

// Every ciphertext that does not decrypt gets the same answer, whatever the
// reason, so the answer tells as little about the padding as it can.
CK_RV DecryptOnce(Session& s, const CK_BYTE* data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    RunningKey running;
    if (CK_RV rv = OperationKey(s, running); rv != CKR_OK) return rv;
    EVP_PKEY* key = running.key;
    std::size_t k = crypto::SignatureSize(key);
    if (len != k) return EndOperation(s, CKR_ENCRYPTED_DATA_LEN_RANGE);
    // The query answers the longest plaintext without using the key.
    if (out == nullptr) return SizeOnly(crypto::RsaMaxPlaintext(key, s.padding), out, outLen);
    keydesk::SecureBytes plain;
    if (!crypto::RsaDecrypt(key, s.padding, data, len, plain)) return EndOperation(s, CKR_ENCRYPTED_DATA_INVALID);
    return Deliver(s, plain, out, outLen);
}

// C_Encrypt or C_Decrypt: the checks, then the one block.
CK_RV SinglePartCall(CK_SESSION_HANDLE h, Session::Op op, const CK_BYTE* data, CK_ULONG len, CK_BYTE_PTR out,
                     CK_ULONG_PTR outLen) {
    Module& m = M();
    auto lk = m.Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, op, s);
    if (rv != CKR_OK) return rv;
    if (outLen == nullptr || (data == nullptr && len != 0)) return EndOperation(*s, CKR_ARGUMENTS_BAD);
    bool encrypt = op == Session::Op::Encrypt;
    if ((rv = m.Fault(s->slot, encrypt ? "C_Encrypt" : "C_Decrypt")) != CKR_OK) return EndOperation(*s, rv);
    return encrypt ? EncryptOnce(*s, data, len, out, outLen) : DecryptOnce(*s, data, len, out, outLen);
}

// RSA takes its one block in one call: a multi-part call ends the operation.
CK_RV MultiPartCall(CK_SESSION_HANDLE h, Session::Op op) {
    auto lk = M().Lock();
    Session* s = nullptr;
    CK_RV rv = Running(h, op, s);
    return rv != CKR_OK ? rv : EndOperation(*s, CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return StartCrypt(h, mech, key, Session::Op::Encrypt);
}
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return SinglePartCall(h, Session::Op::Encrypt, data, len, out, outLen);
}
CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return MultiPartCall(h, Session::Op::Encrypt);
}
CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return MultiPartCall(h, Session::Op::Encrypt); }

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return StartCrypt(h, mech, key, Session::Op::Decrypt);
}
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return SinglePartCall(h, Session::Op::Decrypt, data, len, out, outLen);
}
CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return MultiPartCall(h, Session::Op::Decrypt);
}
CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) { return MultiPartCall(h, Session::Op::Decrypt); }

}  // namespace simtoken::dispatch
