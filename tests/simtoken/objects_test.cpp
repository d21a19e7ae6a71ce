// Objects and attribute templates, private objects, the container-name
// attribute, memory accounting and C_InitToken.
#include <algorithm>
#include <cstring>

#include "simtoken_fixture.h"

namespace keydesk::test {
namespace {

// Shared start for the object tests: the module is already loaded when a test body begins, and
// nobody is logged in. Tests that touch private objects log in themselves, and imports made during
// a test come from a second process while the module is running.
class SimTokenObjects : public SimTokenTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Setup(2, {1}));
        ASSERT_NO_FATAL_FAILURE(Load());
    }

    // Template for a small data object, stored on the token unless the caller changes that. It is
    // public by default, so it can be created without a login. It is returned by value, so callers
    // can chain more attributes onto it, such as CKA_MODIFIABLE.
    static AttributeTemplate Data(const std::string& label, const std::string& value, bool priv = false) {
        AttributeTemplate t;
        t.AddULong(CKA_CLASS, CKO_DATA)
            .AddBool(CKA_TOKEN, true)
            .AddBool(CKA_PRIVATE, priv)
            .AddString(CKA_LABEL, label)
            .AddString(CKA_VALUE, value);
        return t;
    }
};

TEST_F(SimTokenObjects, CreateFindReadDestroy) {
    P11Session s(module(), 1);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("one", "hello"), &h));
    EXPECT_NE(CK_INVALID_HANDLE, h);
    auto found = s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "one"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(h, found[0]);
    EXPECT_EQ("hello", GetAttribute(s, h, CKA_VALUE).AsString());
    EXPECT_EQ(CKO_DATA, GetAttribute(s, h, CKA_CLASS).AsULong());
    EXPECT_TRUE(GetAttribute(s, h, CKA_TOKEN).AsBool());
    EXPECT_FALSE(GetAttribute(s, h, CKA_PRIVATE).AsBool());
    // A template that matches nothing, and one that matches by class.
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "none")).empty());
    EXPECT_EQ(1u, s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA)).size());
    EXPECT_EQ(CKR_OK, fn()->C_DestroyObject(s.handle(), h));
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "one")).empty());
    // A handle dies with its object: both reading and destroying again must name the handle as the
    // problem, not fail in some general way.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, GetAttribute(s, h, CKA_LABEL).rv);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, fn()->C_DestroyObject(s.handle(), h));
}

TEST_F(SimTokenObjects, AttributeReadRulesTable) {
    P11Session s(module(), 1);
    // Needed for the search below, since the imported private key is not visible before the login.
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    KeyFiles rsa = ImportRsa(1, "signer", "a1");
    auto keys = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(1u, keys.size());
    CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("d", "12345"), &data));

    struct Case {
        const char* what;
        // Rows hold the address of a local handle, which the loop follows when it makes the call.
        CK_OBJECT_HANDLE* object;
        CK_ATTRIBUTE_TYPE type;
        bool withBuffer;
        // Serves both as the size of the buffer and as the ulValueLen passed in.
        CK_ULONG bufferSize;
        CK_RV expectedRv;
        CK_ULONG expectedLen;  // what ulValueLen must hold afterwards
    };
    CK_OBJECT_HANDLE key = keys[0];
    const Case cases[] = {
        {"length query", &data, CKA_VALUE, false, 0, CKR_OK, 5},
        {"exact buffer", &data, CKA_VALUE, true, 5, CKR_OK, 5},
        {"larger buffer", &data, CKA_VALUE, true, 64, CKR_OK, 5},
        {"short buffer", &data, CKA_VALUE, true, 4, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"unknown type", &data, 0x7FFF0001UL, false, 0, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
        {"type of another class", &data, CKA_MODULUS, false, 0, CKR_ATTRIBUTE_TYPE_INVALID,
         CK_UNAVAILABLE_INFORMATION},
        {"sensitive exponent", &key, CKA_PRIVATE_EXPONENT, false, 0, CKR_ATTRIBUTE_SENSITIVE,
         CK_UNAVAILABLE_INFORMATION},
        {"sensitive prime", &key, CKA_PRIME_1, true, 512, CKR_ATTRIBUTE_SENSITIVE, CK_UNAVAILABLE_INFORMATION},
        {"public modulus of a private key", &key, CKA_MODULUS, false, 0, CKR_OK, 256},
        {"class", &key, CKA_CLASS, true, sizeof(CK_ULONG), CKR_OK, sizeof(CK_ULONG)},
    };
    for (const auto& c : cases) {
        Bytes buf(c.bufferSize);
        // A null pValue asks for the length only. With "12345" stored, that gives 5, a 64-byte
        // buffer also gives 5, and a 4-byte one fails. On failure ulValueLen is overwritten with
        // CK_UNAVAILABLE_INFORMATION, so the size passed in cannot be mistaken for an answer.
        CK_ATTRIBUTE a{c.type, c.withBuffer ? buf.data() : nullptr, c.bufferSize};
        CK_RV rv = fn()->C_GetAttributeValue(s.handle(), *c.object, &a, 1);
        // Compared as names so that a failure prints the CKR_ constant instead of a number.
        EXPECT_EQ(RvName(c.expectedRv), RvName(rv)) << c.what;
        // The modulus row expects 256 bytes, which is a 2048-bit key. The prime row offers 512
        // bytes, more than such a prime needs, so its refusal can only be about sensitivity and
        // not about space.
        EXPECT_EQ(c.expectedLen, a.ulValueLen) << c.what;
    }
    // These two attributes explain the refusals in the table: the key is sensitive and may not
    // leave the token.
    EXPECT_TRUE(GetAttribute(s, key, CKA_SENSITIVE).AsBool());
    EXPECT_FALSE(GetAttribute(s, key, CKA_EXTRACTABLE).AsBool());
}

// One call with three entries: one that works, one of unknown type, and one whose buffer holds 2
// bytes for the 3 of "abc". An early stop at the first bad entry would leave the last length at 2
// instead of CK_UNAVAILABLE_INFORMATION.
TEST_F(SimTokenObjects, MixedTemplateFillsWhatItCanAndMarksTheRest) {
    P11Session s(module(), 1);
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("mixed", "abc"), &h));
    char label[16] = {};
    char value[16] = {};
    CK_ATTRIBUTE t[] = {
        {CKA_LABEL, label, sizeof label},
        {0x7FFF0002UL, nullptr, 0},
        {CKA_VALUE, value, 2},  // too short
    };
    CK_RV rv = fn()->C_GetAttributeValue(s.handle(), h, t, 3);
    // Either failure may be reported; every entry still gets its own answer.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) << RvName(rv);
    EXPECT_EQ(5u, t[0].ulValueLen);
    // Built with an explicit length because attribute values carry no terminating zero; the length
    // comes from ulValueLen.
    EXPECT_EQ("mixed", std::string(label, 5));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[1].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[2].ulValueLen);
}

TEST_F(SimTokenObjects, CreateTemplateRulesTable) {
    KeyFiles f = certs_.MakeRsa("c", "Template Cert");
    Bytes der = TestCerts::ReadFile(f.certDer);
    struct Case {
        const char* what;
        AttributeTemplate tmpl;
        CK_RV expected;
    };
    // Each refused row breaks a single rule, so its code points to one cause. In "bool of wrong
    // size" CKA_TOKEN is written as a CK_ULONG, while a CK_BBOOL is one byte, so the size is wrong
    // although the number 1 would be a valid boolean.
    std::vector<Case> cases = {
        {"no class", AttributeTemplate().AddBool(CKA_TOKEN, true).AddString(CKA_LABEL, "x"),
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate without value",
         AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE).AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509),
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate without type", AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE).AddBytes(CKA_VALUE, der),
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA public key without modulus",
         AttributeTemplate()
             .AddULong(CKA_CLASS, CKO_PUBLIC_KEY)
             .AddULong(CKA_KEY_TYPE, CKK_RSA)
             .AddBytes(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
         CKR_TEMPLATE_INCOMPLETE},
        {"unknown attribute", Data("u", "v").AddULong(0x7FFF0003UL, 1), CKR_ATTRIBUTE_TYPE_INVALID},
        {"bool of wrong size", AttributeTemplate().AddULong(CKA_CLASS, CKO_DATA).AddULong(CKA_TOKEN, 1),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"class value unknown", AttributeTemplate().AddULong(CKA_CLASS, 0x7FFF0004UL), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate", CertificateTemplate(der, "cert", Bytes{0xc1}), CKR_OK},
        {"data", Data("fine", "v"), CKR_OK},
    };
    P11Session s(module(), 1);
    for (auto& c : cases) {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(RvName(c.expected), RvName(s.CreateObject(c.tmpl, &h))) << c.what;
    }
    // Only the two good rows left objects behind.
    EXPECT_EQ(2u, s.FindObjects().size());
    CK_OBJECT_HANDLE h;
    // Called through the function list to pass what the helper would not: a null template that
    // claims to have one entry.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fn()->C_CreateObject(s.handle(), nullptr, 1, &h));
}

TEST_F(SimTokenObjects, WritesNeedTheRightSessionAndLogin) {
    // CKF_SERIAL_SESSION without CKF_RW_SESSION opens a read-only session.
    P11Session ro(module(), 1, CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE h;
    // The object is public, so the missing login plays no part here; the refusal is about the
    // session alone.
    EXPECT_EQ(CKR_SESSION_READ_ONLY, ro.CreateObject(Data("ro", "v"), &h));
    // A session object may be made in a read-only session.
    AttributeTemplate sessionObj = AttributeTemplate()
                                       .AddULong(CKA_CLASS, CKO_DATA)
                                       .AddBool(CKA_TOKEN, false)
                                       .AddString(CKA_LABEL, "sess");
    EXPECT_EQ(CKR_OK, ro.CreateObject(sessionObj, &h));
    P11Session rw(module(), 1);
    // The reverse case: the session may write, but a private object also needs the user's login.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rw.CreateObject(Data("priv", "v", true), &h));
}

TEST_F(SimTokenObjects, SessionObjectsLiveOnlyAsLongAsTheirSession) {
    CK_OBJECT_HANDLE h;
    {
        P11Session s(module(), 1);
        ASSERT_EQ(CKR_OK, s.CreateObject(AttributeTemplate()
                                             .AddULong(CKA_CLASS, CKO_DATA)
                                             .AddBool(CKA_TOKEN, false)
                                             .AddString(CKA_LABEL, "temp"),
                                         &h));
        P11Session other(module(), 1);
        // Session objects belong to the application, so a second session of the same process can
        // see one that it did not create.
        EXPECT_EQ(1u, other.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "temp")).size());
    }
    // A fresh session, since the old one is closed. Without the block above, the object would
    // rightly still be found here.
    P11Session s(module(), 1);
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "temp")).empty());
    // Nor does another process ever see it.
    EXPECT_EQ(std::string::npos, Ctl({"status"}).out.find("temp"));
}

TEST_F(SimTokenObjects, PrivateObjectsAreHiddenUntilLogin) {
    ImportRsa(1, "hidden", "b2");
    P11Session s(module(), 1);
    // Takes a new look at the token on each call and returns the classes of what is visible. The
    // result is sorted because the search order is not fixed; the constants ascend from
    // certificate to public key to private key, which is the order of the expected lists.
    auto classes = [&] {
        std::vector<CK_ULONG> out;
        for (auto h : s.FindObjects()) out.push_back(GetAttribute(s, h, CKA_CLASS).AsULong());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Public: the certificate and public key only.
    EXPECT_EQ(std::vector<CK_ULONG>({CKO_CERTIFICATE, CKO_PUBLIC_KEY}), classes());
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    EXPECT_EQ(std::vector<CK_ULONG>({CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}), classes());
    auto priv = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY));
    ASSERT_EQ(1u, priv.size());
    EXPECT_TRUE(GetAttribute(s, priv[0], CKA_PRIVATE).AsBool());
    // From here the same session must lose sight of the private key again, without being closed.
    ASSERT_EQ(CKR_OK, s.Logout());
    EXPECT_EQ(std::vector<CK_ULONG>({CKO_CERTIFICATE, CKO_PUBLIC_KEY}), classes());
    // The handle a logged-in session saw is of no use now.
    AttributeValue v = GetAttribute(s, priv[0], CKA_LABEL);
    // Two answers are accepted, because the module may treat the handle as gone or ask for the
    // login. Reading the label must not succeed in either case.
    EXPECT_TRUE(v.rv == CKR_OBJECT_HANDLE_INVALID || v.rv == CKR_USER_NOT_LOGGED_IN) << RvName(v.rv);
}

TEST_F(SimTokenObjects, ContainerNameIsReadableOnEveryCertificateAndKey) {
    // The two pairs get different ids, 01 and 02, so that the search by id further down picks out
    // one pair with its certificate.
    ImportRsa(1, "rsa-c", "01");
    ImportEc(1, "ec-c", "02");
    KeyFiles f = certs_.MakeRsa("plain", "Plain Cert");
    P11Session s(module(), 1);
    // Logged in so that the loop also reaches the private keys; without it only 5 of the 7 objects
    // would be checked.
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // One certificate written by a plain PKCS#11 client, without any vendor attribute.
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CKR_OK, s.CreateObject(CertificateTemplate(TestCerts::ReadFile(f.certDer), "plain", Bytes{3}), &h));
    int checked = 0;
    for (CK_ULONG cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        for (auto obj : s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, cls))) {
            AttributeValue v = GetAttribute(s, obj, CKA_VENDOR_CONTAINER_NAME);
            // The name only has to be readable here. For the certificate written without the
            // attribute, the value itself is not tested.
            EXPECT_EQ(CKR_OK, v.rv) << "class " << cls << " label "
                                    << GetAttribute(s, obj, CKA_LABEL).AsString();
            // Counted because a search that found nothing would let the loop pass without a single
            // check.
            ++checked;
        }
    }
    EXPECT_EQ(7, checked);  // 2 certificates and 2 key pairs imported, 1 certificate written
    // A key pair and its certificate share one container name.
    auto idOne = s.FindObjects(AttributeTemplate().AddBytes(CKA_ID, Bytes{0x01}));
    ASSERT_EQ(3u, idOne.size());
    std::string name = GetAttribute(s, idOne[0], CKA_VENDOR_CONTAINER_NAME).AsString();
    // Tested first, since three empty names would also be equal to one another.
    EXPECT_FALSE(name.empty());
    for (auto obj : idOne) EXPECT_EQ(name, GetAttribute(s, obj, CKA_VENDOR_CONTAINER_NAME).AsString());
    // Findable by it, too.
    EXPECT_EQ(3u, s.FindObjects(AttributeTemplate().AddString(CKA_VENDOR_CONTAINER_NAME, name)).size());
}

TEST_F(SimTokenObjects, ObjectsWrittenByAnotherProcessAreSeen) {
    P11Session s(module(), 1);
    // This search is more than a check of the start: it makes the module look at the empty token
    // before the other process writes, so a view that was kept and not refreshed would fail below.
    ASSERT_TRUE(s.FindObjects().empty());
    // Taken before the import for the same reason, and compared with a new reading afterwards.
    const CK_ULONG freeBefore = TokenInfo(1).ulFreePublicMemory;
    ImportRsa(1, "later", "0c");  // simtokenctl, a second process
    // Two and not three: this session has no login, so the private key stays out of sight.
    EXPECT_EQ(2u, s.FindObjects().size());
    // The memory it used shows here too.
    EXPECT_LT(TokenInfo(1).ulFreePublicMemory, freeBefore);
    auto certs = s.FindObjects(AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE));
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ("later", GetAttribute(s, certs[0], CKA_LABEL).AsString());
    EXPECT_EQ(Bytes{0x0c}, GetAttribute(s, certs[0], CKA_ID).value);
}

TEST_F(SimTokenObjects, FindOperationRules) {
    P11Session s(module(), 1);
    for (int i = 0; i < 5; ++i) {
        CK_OBJECT_HANDLE h;
        ASSERT_EQ(CKR_OK, s.CreateObject(Data("f" + std::to_string(i), "v"), &h));
    }
    // Smaller than the number of objects on purpose, so the search has to be continued over
    // several calls.
    CK_OBJECT_HANDLE out[2];
    CK_ULONG n = 0;
    // C_FindObjects needs a C_FindObjectsInit before it in the same session.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_FindObjects(s.handle(), out, 2, &n));
    ASSERT_EQ(CKR_OK, fn()->C_FindObjectsInit(s.handle(), nullptr, 0));
    // A session has one search at a time; the second start is refused and must not disturb the
    // first, which goes on below.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, fn()->C_FindObjectsInit(s.handle(), nullptr, 0));
    CK_ULONG total = 0;
    // Five objects with room for two come as 2, 2, 1 and then 0, which ends the loop. The limit of
    // 10 stops a module that never returns 0, and the total then shows the error.
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(CKR_OK, fn()->C_FindObjects(s.handle(), out, 2, &n));
        EXPECT_LE(n, 2u);
        if (n == 0) break;
        total += n;
    }
    EXPECT_EQ(5u, total);
    // Reaching the end of the results does not close the search. It stays active until this call,
    // and so a second call has nothing left to end.
    EXPECT_EQ(CKR_OK, fn()->C_FindObjectsFinal(s.handle()));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fn()->C_FindObjectsFinal(s.handle()));
}

TEST_F(SimTokenObjects, SetAttributeValueChangesTheLabel) {
    P11Session s(module(), 1);
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("before", "v"), &h));
    AttributeTemplate t;
    t.AddString(CKA_LABEL, "after");
    ASSERT_EQ(CKR_OK, fn()->C_SetAttributeValue(s.handle(), h, t.data(), t.size()));
    EXPECT_EQ("after", GetAttribute(s, h, CKA_LABEL).AsString());
    AttributeTemplate cls;
    cls.AddULong(CKA_CLASS, CKO_CERTIFICATE);
    // The label may be changed after creation, but the class is fixed when the object is made.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, fn()->C_SetAttributeValue(s.handle(), h, cls.data(), cls.size()));
}

TEST_F(SimTokenObjects, UnmodifiableAndUndestroyableObjectsAreKept) {
    P11Session s(module(), 1);
    CK_OBJECT_HANDLE fixed, kept;
    // Each object has one restriction only, so the test can tell the two apart: this one may be
    // destroyed but not changed, the next may not be destroyed.
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("fixed", "v").AddBool(CKA_MODIFIABLE, false), &fixed));
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("kept", "v").AddBool(CKA_DESTROYABLE, false), &kept));
    AttributeTemplate t;
    t.AddString(CKA_LABEL, "changed");
    CK_RV rv = fn()->C_SetAttributeValue(s.handle(), fixed, t.data(), t.size());
    // Both codes are accepted for the refusal. What counts is the next check, that the label has
    // stayed the same.
    EXPECT_TRUE(rv == CKR_ACTION_PROHIBITED || rv == CKR_ATTRIBUTE_READ_ONLY) << RvName(rv);
    EXPECT_EQ("fixed", GetAttribute(s, fixed, CKA_LABEL).AsString());
    EXPECT_EQ(CKR_ACTION_PROHIBITED, fn()->C_DestroyObject(s.handle(), kept)) ;
    EXPECT_EQ(1u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "kept")).size());
    // The unmodifiable one may still be destroyed.
    EXPECT_EQ(CKR_OK, fn()->C_DestroyObject(s.handle(), fixed));
}

// --- memory ---

struct Memory {
    // Filled by position in the mem lambda, so the order of these members must match the order of
    // the values there.
    CK_ULONG totalPublic, freePublic, totalPrivate, freePrivate;
};

// Four readings: at the start, after a public object, after a private one, and after both are
// destroyed. Each object may change only the counter of its own kind, and in the end both counters
// must be back at their first values.
TEST_F(SimTokenObjects, MemoryCountersFollowObjects) {
    auto mem = [&] {
        CK_TOKEN_INFO i = TokenInfo(1);
        return Memory{i.ulTotalPublicMemory, i.ulFreePublicMemory, i.ulTotalPrivateMemory, i.ulFreePrivateMemory};
    };
    Memory m0 = mem();
    // PKCS#11 lets a token answer that a counter is unknown. The differences below would mean
    // nothing then, so the test stops here.
    for (CK_ULONG v : {m0.totalPublic, m0.freePublic, m0.totalPrivate, m0.freePrivate})
        ASSERT_NE(CK_UNAVAILABLE_INFORMATION, v);
    EXPECT_GT(m0.totalPublic, 0u);
    EXPECT_GT(m0.totalPrivate, 0u);
    EXPECT_LE(m0.freePublic, m0.totalPublic);
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("pub", std::string(1000, 'p')), &pub));
    Memory m1 = mem();
    // Checked before the difference because CK_ULONG is unsigned: if the free memory had grown,
    // the subtraction would wrap to a huge number and pass the next check.
    EXPECT_LT(m1.freePublic, m0.freePublic);
    // At least 1000, not exactly, because the object may cost more than its value, for instance
    // for the label.
    EXPECT_GE(m0.freePublic - m1.freePublic, 1000u);
    EXPECT_EQ(m0.freePrivate, m1.freePrivate);
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("priv", std::string(1000, 'q'), true), &priv));
    Memory m2 = mem();
    EXPECT_EQ(m1.freePublic, m2.freePublic);
    EXPECT_GE(m1.freePrivate - m2.freePrivate, 1000u);
    ASSERT_EQ(CKR_OK, fn()->C_DestroyObject(s.handle(), pub));
    ASSERT_EQ(CKR_OK, fn()->C_DestroyObject(s.handle(), priv));
    Memory m3 = mem();
    // Exact equality here: a few bytes lost with each create and destroy would show up as a
    // difference.
    EXPECT_EQ(m0.freePublic, m3.freePublic);
    EXPECT_EQ(m0.freePrivate, m3.freePrivate);
}

TEST_F(SimTokenObjects, FullMemoryAnswersDeviceMemory) {
    // A token with 8 KiB of public and 8 KiB of private memory.
    ASSERT_NO_FATAL_FAILURE(Insert(2, {"--public-memory", "8192", "--private-memory", "8192"}));
    CK_TOKEN_INFO info = TokenInfo(2);
    EXPECT_EQ(8192u, info.ulTotalPublicMemory);
    EXPECT_EQ(8192u, info.ulTotalPrivateMemory);
    P11Session s(module(), 2);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // Public and private memory are separate, 8192 bytes each, so filling the first must leave the
    // second round its full space.
    for (bool priv : {false, true}) {
        int made = 0;
        CK_RV rv = CKR_OK;
        // Stops at the first refusal. The limit of 100 ends the loop if the memory is never
        // reported as full, and the check of the code then fails.
        for (int i = 0; i < 100 && rv == CKR_OK; ++i) {
            CK_OBJECT_HANDLE h;
            rv = s.CreateObject(Data((priv ? "v" : "p") + std::to_string(i), std::string(1000, 'x'), priv), &h);
            if (rv == CKR_OK) ++made;
        }
        EXPECT_EQ(RvName(CKR_DEVICE_MEMORY), RvName(rv)) << (priv ? "private" : "public");
        EXPECT_GE(made, 4);
        // 8192 bytes hold at most 8 values of 1000 bytes. The lower bound of 4 leaves room for
        // overhead: four objects still fit if each takes 2048 bytes.
        EXPECT_LE(made, 8);
        // The refused object is not there, and a small one may still fit or not, but never lies.
        CK_TOKEN_INFO full = TokenInfo(2);
        CK_ULONG freeNow = priv ? full.ulFreePrivateMemory : full.ulFreePublicMemory;
        // An object was just refused, so less than its size can be left: 1000 bytes for the value
        // and up to 512 allowed for everything else.
        EXPECT_LT(freeNow, 1000u + 512u);
        AttributeTemplate byApp;
        // The private flag is part of the search, since in the second round the public objects of
        // the first are still on the token.
        byApp.AddBool(CKA_PRIVATE, priv).AddULong(CKA_CLASS, CKO_DATA);
        // Equal to the successful creations, so the refused one left no partial object behind.
        EXPECT_EQ(static_cast<size_t>(made), s.FindObjects(byApp).size());
    }
    // The other token is not affected.
    P11Session other(module(), 1);
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(CKR_OK, other.CreateObject(Data("elsewhere", std::string(1000, 'x')), &h));
}

// --- C_InitToken ---

TEST_F(SimTokenObjects, InitTokenErasesObjectsResetsTheUserPinAndSetsTheLabel) {
    ImportRsa(1, "gone", "99");
    // A copy, because C_InitToken takes a pointer to non-const characters.
    std::string so = kSoPin;
    CK_UTF8CHAR label[32];
    // The label is a field of 32 bytes padded with blanks and without a terminating zero, so it is
    // filled with blanks first and then only the 6 letters are copied in.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Reborn", 6);
    {
        // Not while a session is open.
        P11Session s(module(), 1);
        // The SO PIN is right here, so the open session is the only reason for the refusal. It
        // closes at the end of the block, which lets the next call succeed.
        EXPECT_EQ(CKR_SESSION_EXISTS,
                  fn()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size(), label));
    }
    ASSERT_EQ(CKR_OK, fn()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size(), label));
    CK_TOKEN_INFO info = TokenInfo(1);
    EXPECT_EQ("Reborn", Trim(info.label, sizeof info.label));
    // The old user PIN is gone and no new one is set. The login below must therefore say that the
    // PIN is not initialized, not that it is wrong.
    EXPECT_EQ(0u, info.flags & CKF_USER_PIN_INITIALIZED);
    P11Session s(module(), 1);
    EXPECT_TRUE(s.FindObjects().empty());
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, s.Login(CKU_USER, kUserPin));
    // Only the SO can set the first user PIN, so this login has to come before C_InitPIN.
    ASSERT_EQ(CKR_OK, s.Login(CKU_SO, kSoPin));
    std::string pin = "864202";
    ASSERT_EQ(CKR_OK, fn()->C_InitPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
    // The SO has to log out before the user can log in on the same token.
    ASSERT_EQ(CKR_OK, s.Logout());
    EXPECT_NE(0u, TokenFlags(1) & CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(CKR_OK, s.Login(CKU_USER, pin));
    EXPECT_TRUE(s.FindObjects().empty());  // nothing private survived either
    // Other processes see the new label.
    EXPECT_NE(std::string::npos, Ctl({"status"}).out.find("Reborn"));
}

TEST_F(SimTokenObjects, InitTokenWithAWrongSoPinChangesNothing) {
    ImportRsa(1, "stays", "98");
    std::string wrong = kWrongPin;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // The first counter is the SO PIN's. Its start is asserted so that the 9 below means exactly
    // one try.
    ASSERT_EQ(10, PinTries(1).first);
    EXPECT_EQ(CKR_PIN_INCORRECT,
              fn()->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(&wrong[0]), wrong.size(), label));
    EXPECT_EQ(9, PinTries(1).first);
    // The call carried a label of blanks, so a label written before the PIN check would show here
    // as empty.
    EXPECT_EQ("token1", Trim(TokenInfo(1).label, 32));
    P11Session s(module(), 1);
    // The certificate and the public key; the private key is not counted without a login.
    EXPECT_EQ(2u, s.FindObjects().size());
}

// --- C_CopyObject ---

AttributeTemplate PrivateKeyLabelled(const std::string& label) {
    // The class is part of the search because a certificate or public key may carry the same label
    // as the private key.
    return AttributeTemplate().AddULong(CKA_CLASS, CKO_PRIVATE_KEY).AddString(CKA_LABEL, label);
}

TEST_F(SimTokenObjects, CopyObjectRulesTable) {
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    // The login holds for all sessions this application has with the token, so the read-only
    // session is logged in too, and its refusals come from its mode alone.
    P11Session ro(module(), 1, CKF_SERIAL_SESSION);
    KeyFiles rsa = ImportRsa(1, "signer", "a1");
    auto keys = s.FindObjects(PrivateKeyLabelled("signer"));
    ASSERT_EQ(1u, keys.size());
    const CK_OBJECT_HANDLE key = keys[0];
    CK_OBJECT_HANDLE data = 0, sessionData = 0, uncopyable = 0, fixed = 0;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("data", "12345"), &data));
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("uncopyable", "x").AddBool(CKA_COPYABLE, false), &uncopyable));
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("fixed", "y").AddBool(CKA_MODIFIABLE, false), &fixed));
    {
        // A session object, made from a template whose CKA_TOKEN is false.
        AttributeTemplate st;
        // CKA_TOKEN is left out, and PKCS#11 takes it as false then.
        st.AddULong(CKA_CLASS, CKO_DATA).AddString(CKA_LABEL, "session").AddString(CKA_VALUE, "abc");
        ASSERT_EQ(CKR_OK, s.CreateObject(st, &sessionData));
    }
    // One byte, the right size for a CK_BBOOL, but neither CK_TRUE nor CK_FALSE, so the row tests
    // the value and not the length.
    CK_BBOOL two = 2;
    struct Case {
        const char* what;
        CK_OBJECT_HANDLE source;
        // Attributes that replace those of the source; an empty template asks for an exact copy.
        AttributeTemplate changes;
        bool readOnlySession;
        CK_RV expected;
        CK_ATTRIBUTE_TYPE checked;  // on the copy, when made
        // Raw bytes as the module returns them, so one field serves for text and booleans. Refused
        // rows leave it empty and it is not looked at.
        Bytes value;
    } cases[] = {
        {"a token data object, as is", data, {}, false, CKR_OK, CKA_VALUE, Bytes{'1', '2', '3', '4', '5'}},
        {"with a new label", data, AttributeTemplate().AddString(CKA_LABEL, "copy"), false, CKR_OK, CKA_LABEL,
         Bytes{'c', 'o', 'p', 'y'}},
        {"to a session object", data, AttributeTemplate().AddBool(CKA_TOKEN, false), false, CKR_OK, CKA_TOKEN,
         Bytes{CK_FALSE}},
        {"a session object to the token", sessionData, AttributeTemplate().AddBool(CKA_TOKEN, true), false, CKR_OK,
         CKA_TOKEN, Bytes{CK_TRUE}},
        {"made private", data, AttributeTemplate().AddBool(CKA_PRIVATE, true), false, CKR_OK, CKA_PRIVATE,
         Bytes{CK_TRUE}},
        {"made unmodifiable", data, AttributeTemplate().AddBool(CKA_MODIFIABLE, false), false, CKR_OK,
         CKA_MODIFIABLE, Bytes{CK_FALSE}},
        {"made uncopyable", data, AttributeTemplate().AddBool(CKA_COPYABLE, false), false, CKR_OK, CKA_COPYABLE,
         Bytes{CK_FALSE}},
        {"an uncopyable object", uncopyable, {}, false, CKR_ACTION_PROHIBITED, 0, {}},
        {"an unmodifiable object, as is", fixed, AttributeTemplate().AddBool(CKA_TOKEN, false), false, CKR_OK,
         CKA_MODIFIABLE, Bytes{CK_FALSE}},
        {"an unmodifiable object, relabelled", fixed, AttributeTemplate().AddString(CKA_LABEL, "z"), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"an unmodifiable copy made modifiable", fixed, AttributeTemplate().AddBool(CKA_MODIFIABLE, true), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"another class", data, AttributeTemplate().AddULong(CKA_CLASS, CKO_CERTIFICATE), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"an attribute data objects lack", data, AttributeTemplate().AddBool(CKA_SIGN, true), false,
         CKR_ATTRIBUTE_TYPE_INVALID, 0, {}},
        {"CKA_TOKEN not a boolean", data, AttributeTemplate().AddBytes(CKA_TOKEN, Bytes{two}), false,
         CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
        {"a key, relabelled", key, AttributeTemplate().AddString(CKA_LABEL, "key copy"), false, CKR_OK, CKA_LABEL,
         Bytes{'k', 'e', 'y', ' ', 'c', 'o', 'p', 'y'}},
        {"a key made not sensitive", key, AttributeTemplate().AddBool(CKA_SENSITIVE, false), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"a key made extractable", key, AttributeTemplate().AddBool(CKA_EXTRACTABLE, true), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"a key with another modulus", key, AttributeTemplate().AddBytes(CKA_MODULUS, Bytes(256, 1)), false,
         CKR_ATTRIBUTE_READ_ONLY, 0, {}},
        {"a key that may not sign", key, AttributeTemplate().AddBool(CKA_SIGN, false), false, CKR_OK, CKA_SIGN,
         Bytes{CK_FALSE}},
        {"to the token in a read-only session", data, {}, true, CKR_SESSION_READ_ONLY, 0, {}},
        {"to a session object in a read-only session", data, AttributeTemplate().AddBool(CKA_TOKEN, false), true,
         CKR_OK, CKA_TOKEN, Bytes{CK_FALSE}},
        {"a template entry without a value", data, AttributeTemplate().AddNull(CKA_LABEL, 4), false,
         CKR_ARGUMENTS_BAD, 0, {}},
        {"no such object", 0xBADBAD, {}, false, CKR_OBJECT_HANDLE_INVALID, 0, {}},
    };
    for (auto& c : cases) {
        // Counted anew for each row, because the copies made by earlier rows stay.
        const size_t before = s.FindObjects().size();
        P11Session& in = c.readOnlySession ? ro : s;
        CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
        CK_RV rv = fn()->C_CopyObject(in.handle(), c.source, c.changes.data(), c.changes.size(), &made);
        EXPECT_EQ(RvName(c.expected), RvName(rv)) << c.what;
        // A refused copy must add nothing. The count is taken in the session that can write, which
        // also sees session objects made through the read-only one.
        EXPECT_EQ(before + (rv == CKR_OK ? 1 : 0), s.FindObjects().size()) << c.what;
        if (rv != CKR_OK) continue;
        EXPECT_NE(c.source, made) << c.what;
        EXPECT_EQ(c.value, GetAttribute(s, made, c.checked).value) << c.what;
        // The rest comes from the original.
        EXPECT_EQ(GetAttribute(s, c.source, CKA_CLASS).value, GetAttribute(s, made, CKA_CLASS).value) << c.what;
    }
    // The original is unchanged by the copies.
    EXPECT_EQ("data", GetAttribute(s, data, CKA_LABEL).AsString());
    // Without a place for the new handle the copy is refused, although an empty template is fine.
    EXPECT_EQ(RvName(CKR_ARGUMENTS_BAD), RvName(fn()->C_CopyObject(s.handle(), data, nullptr, 0, nullptr)));
    // The copied key signs like the original, and a copy made unmodifiable stays so.
    auto copies = s.FindObjects(PrivateKeyLabelled("key copy"));
    // The copy that may not sign kept its old label, so this search returns only the one that can.
    ASSERT_EQ(1u, copies.size());
    Bytes msg = {'c', 'o', 'p', 'y'}, sig;
    ASSERT_EQ(CKR_OK, s.Sign(CKM_SHA256_RSA_PKCS, copies[0], msg, &sig));
    CmdResult v = [&] {
        const std::string file = certs_.dir() + "/m", sigFile = certs_.dir() + "/m.sig";
        TestCerts::WriteFile(file, msg);
        TestCerts::WriteFile(sigFile, sig);
        // Checked with openssl against the public key of the original pair, so the copy must
        // really hold the same private key and not just the same attributes.
        return RunCommand({"openssl", "dgst", "-sha256", "-verify", rsa.pubPem, "-signature", sigFile, file});
    }();
    EXPECT_EQ(0, v.exitCode) << Describe(v);
    // Copying must not become a way around the protection: the copy's exponent is as unreadable as
    // the original's.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, GetAttribute(s, copies[0], CKA_PRIVATE_EXPONENT).rv);
}

TEST_F(SimTokenObjects, CopiesOfPrivateObjectsNeedTheLoginAndCountAgainstMemory) {
    P11Session s(module(), 1);
    ASSERT_EQ(CKR_OK, s.Login(CKU_USER, kUserPin));
    CK_OBJECT_HANDLE priv = 0, pub = 0;
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("private", std::string(1000, 'q'), true), &priv));
    ASSERT_EQ(CKR_OK, s.CreateObject(Data("public", std::string(1000, 'p')), &pub));
    // Read after both originals exist, so the differences below show the cost of the copies alone.
    CK_TOKEN_INFO before = TokenInfo(1);
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, fn()->C_CopyObject(s.handle(), priv, nullptr, 0, &made));
    // The handle of the first copy is overwritten here; only the memory that the copies take up
    // matters.
    ASSERT_EQ(CKR_OK, fn()->C_CopyObject(s.handle(), pub, nullptr, 0, &made));
    CK_TOKEN_INFO after = TokenInfo(1);
    // Each copy takes memory of its own kind, at least the 1000 bytes of its value, instead of
    // sharing the original's storage.
    EXPECT_GE(before.ulFreePrivateMemory - after.ulFreePrivateMemory, 1000u);
    EXPECT_GE(before.ulFreePublicMemory - after.ulFreePublicMemory, 1000u);
    // A public object copied as private is hidden after the logout, like the original private one.
    AttributeTemplate toPrivate;
    // The new label tells this copy from the others, so the two searches after the logout can look
    // for them separately.
    toPrivate.AddBool(CKA_PRIVATE, true).AddString(CKA_LABEL, "made private");
    ASSERT_EQ(CKR_OK, fn()->C_CopyObject(s.handle(), pub, toPrivate.data(), toPrivate.size(), &made));
    ASSERT_EQ(CKR_OK, s.Logout());
    // The private source was reachable through this handle until the logout. Now the handle is
    // refused, so a copy cannot bring the object back into view.
    EXPECT_EQ(RvName(CKR_OBJECT_HANDLE_INVALID), RvName(fn()->C_CopyObject(s.handle(), priv, nullptr, 0, &made)));
    EXPECT_TRUE(s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "made private")).empty());
    // The original and its plain copy. The third copy is left out because it has another label and
    // is private.
    EXPECT_EQ(2u, s.FindObjects(AttributeTemplate().AddString(CKA_LABEL, "public")).size());
    // Without a login a private copy cannot be made.
    EXPECT_EQ(RvName(CKR_USER_NOT_LOGGED_IN),
              RvName(fn()->C_CopyObject(s.handle(), pub, toPrivate.data(), toPrivate.size(), &made)));
}

}  // namespace
}  // namespace keydesk::test
