// Enrolment on the token: a key pair made by the token itself (the private
// key never leaves it) and a PKCS#10 certificate request for such a pair,
// built with OpenSSL and signed by the token (C_Sign). Model code: no
// windows. The token calls come in two layers: one on a function list and a
// logged-in session (any PKCS#11 module), and one on a slot of the slot
// manager, which adds the slot checks, the shared session and the
// "token removed" answer the window and the command line show.
#pragma once

#include <string>
#include <vector>

#include "pkcs11.h"

namespace keydesk::enrol {

using Bytes = std::vector<unsigned char>;

// The key pairs keydesk makes.
enum class KeyType { Rsa2048, Rsa3072, Rsa4096, EcP256, EcP384 };

struct KeySpec {
    KeyType type;
    const char* name;  // command-line name: "rsa:2048", "ec:p256", ...
    bool ec;
    CK_ULONG bits;     // modulus bits, or the curve's field size
};

// Every key type, in the order the dialog lists them.
const std::vector<KeySpec>& AllKeySpecs();
const KeySpec& SpecOf(KeyType type);
// The key type named `name` ("rsa:2048" ...); false for an unknown name.
bool ParseKeySpec(const std::string& name, KeySpec& out);
// DER of the curve's OID (CKA_EC_PARAMS); empty for RSA.
Bytes EcParamsOf(const KeySpec& spec);

// What the token says about one key type.
struct KeyOffer {
    KeySpec spec;
    bool offered = false;
    CK_ULONG minBits = 0, maxBits = 0;  // the token's range (0 when the mechanism is missing)
    bool mechanism = false;             // the generation mechanism is listed
};
// Reads the token's mechanism list and the generation mechanisms' key sizes
// (and that a signing mechanism for requests is there). A type is offered
// when its mechanism generates key pairs and its size lies in the range.
std::vector<KeyOffer> ReadKeyOffers(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot);
bool Offers(const std::vector<KeyOffer>& offers, KeyType type);

// How the new pair's CKA_ID is chosen.
enum class IdChoice {
    PublicKeySha1,  // SHA-1 of the modulus, or of the EC point's bytes (as many PKCS#11 programs do)
    FreshUuid,      // a fresh time-based identifier text, as the importers make
    Given,          // the bytes in KeyPairRequest::id
};

struct KeyPairRequest {
    KeyType type = KeyType::Rsa2048;
    std::string label;  // UTF-8, not empty
    IdChoice idChoice = IdChoice::PublicKeySha1;
    Bytes id;           // with IdChoice::Given
};

// Where an enrolment step stopped.
enum class Status {
    Done,
    NoSlot,        // no such slot
    NoLibrary,     // the token library is not loaded
    TokenRemoved,  // no token, before or during the calls
    NotLoggedIn,   // the user is not logged in (or no longer)
    NotOffered,    // the token does not generate this type or size
    BadInput,      // empty label, empty given ID, unusable subject or name
    IdInUse,       // a key with this CKA_ID is already on the token
    KeyNotFound,   // no key pair with this CKA_ID
    TokenFailed,   // a token call failed (rv says which value)
    EncodeFailed,  // OpenSSL could not build or encode the request
};
const char* StatusName(Status status);

struct Result {
    Status status = Status::Done;
    CK_RV rv = CKR_OK;
    bool ok() const { return status == Status::Done; }
};

struct GeneratedPair {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    Bytes id;
};

// Generates the pair in the session (the user logged in). The private key
// is a token object, private, sensitive, not extractable, for signing; the
// public key a token object for verifying. Both carry the label and the ID.
// A failure after C_GenerateKeyPair destroys what was made.
Result GenerateKeyPair(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                       const KeyPairRequest& request, GeneratedPair& out);

// Subject of a request: the fields the user fills in (UTF-8; empty ones are
// left out, at least one must be set) and subject alternative names.
struct Subject {
    std::string commonName, organization, organizationalUnit, country, email;
    std::vector<std::string> sanEmails, sanDns;
};
// "/CN=Alice/O=Example/OU=Unit/C=DE/emailAddress=a@b" (also "E=" for the
// address); false for an unknown field or a malformed text.
bool ParseSubjectText(const std::string& text, Subject& out);
// "email:a@b,dns:host" into the subject's alternative names.
bool ParseSanText(const std::string& text, Subject& out);

// The pair's public key as OpenSSL reads it from the token's public key
// object (modulus and exponent, or curve and point); null when not found.
struct PublicKeyObject {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    bool ec = false;
};
// Finds the public and the private key with this CKA_ID.
Result FindKeyPair(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const Bytes& id, PublicKeyObject& out);
// The DER SubjectPublicKeyInfo of the token's public key object.
Result ReadPublicKeyDer(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const PublicKeyObject& key, Bytes& spki);

// Builds the request for the key pair with this CKA_ID, signed by its private
// key on the token (SHA-256 with RSA PKCS#1 v1.5, or ECDSA with SHA-256),
// and gives it as PEM text.
Result MakeRequest(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_SLOT_ID slot, const Bytes& id,
                   const Subject& subject, std::string& pem);

// ---- on a slot of the slot manager --------------------------------------------

// The offers of the slot's token (empty without slot, library or token).
std::vector<KeyOffer> SlotKeyOffers(unsigned long slotId);
// Generation through the slot's shared session; the user must be logged in.
Result SlotGenerateKeyPair(unsigned long slotId, const KeyPairRequest& request, GeneratedPair& out);
// A request through the slot's shared session; the user must be logged in.
Result SlotMakeRequest(unsigned long slotId, const Bytes& id, const Subject& subject, std::string& pem);

// Writes the text to a file (created or truncated); false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace keydesk::enrol
