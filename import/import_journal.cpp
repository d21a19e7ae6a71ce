#include "import_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace keydesk::import {

namespace {

struct Entry {
    std::string serial;
    std::string idHex;
    std::string hashHex;
    bool keyPair = false;
    bool operator==(const Entry& o) const {
        return serial == o.serial && idHex == o.idHex && hashHex == o.hashHex && keyPair == o.keyPair;
    }
};

// Threads of this process; the file lock below serialises processes.
std::mutex& JournalMutex() {
    static std::mutex m;
    return m;
}
std::string& JournalPath() {
    static std::string path = DefaultPendingFile();
    return path;
}
std::vector<Entry>& MemoryEntries() {
    static std::vector<Entry> entries;
    return entries;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string Sha256(const void* data, std::size_t length) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(data, length, md, &mdLen, EVP_sha256(), nullptr) != 1) return "";
    return std::string(reinterpret_cast<const char*>(md), mdLen);
}

void MakeParents(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        mkdir(path.substr(0, pos).c_str(), 0700);
}

// The journal's lock: an exclusive lock on "<journal>.lock" (the journal
// itself is replaced by rename, so it cannot carry the lock), and this
// process's mutex. Held only around reading and writing the file.
class JournalLock {
public:
    JournalLock() : guard_(JournalMutex()) {
        const std::string& path = JournalPath();
        if (path.empty()) return;
        MakeParents(path);
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~JournalLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;
    bool ok() const { return JournalPath().empty() || fd_ >= 0; }

private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// Caller holds the lock. Lines: serial, identifier, certificate hash (hex),
// "k" for a key pair import or "c". Lines of any other shape prove nothing
// and are dropped.
std::vector<Entry> Load() {
    const std::string& path = JournalPath();
    if (path.empty()) return MemoryEntries();
    std::vector<Entry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string kind;
        if (fields >> e.serial >> e.idHex >> e.hashHex >> kind && e.hashHex.size() == 64 &&
            (kind == "k" || kind == "c")) {
            e.keyPair = kind == "k";
            entries.push_back(e);
        }
    }
    return entries;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Caller holds the lock. The new journal goes to a unique temporary file,
// reaches the disk, and replaces the old one; false when any step failed
// (the old journal then stays as it was).
bool Save(const std::vector<Entry>& entries) {
    const std::string& path = JournalPath();
    if (path.empty()) {
        MemoryEntries() = entries;
        return true;
    }
    if (entries.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
    MakeParents(path);
    std::string text;
    for (const Entry& e : entries) text += e.serial + ' ' + e.idHex + ' ' + e.hashHex + (e.keyPair ? " k\n" : " c\n");
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::size_t slash = path.rfind('/');
    const int dir = open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool IsRemoval(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_ERROR;
}

// Whether the object is one the entry proves it wrote: the certificate with
// the journalled value, or, for a key pair import, a key with its identifier.
bool ProvedOwn(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, const Entry& e,
               bool* callFailed) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    if (fn->C_GetAttributeValue(session, h, &a, 1) != CKR_OK) {
        *callFailed = true;
        return false;
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) return e.keyPair;
    if (cls != CKO_CERTIFICATE) return false;
    CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
    if (fn->C_GetAttributeValue(session, h, &v, 1) != CKR_OK || v.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *callFailed = true;
        return false;
    }
    std::vector<unsigned char> value(v.ulValueLen);
    v.pValue = value.empty() ? nullptr : value.data();
    if (fn->C_GetAttributeValue(session, h, &v, 1) != CKR_OK) {
        *callFailed = true;
        return false;
    }
    return Hex(Sha256(value.data(), v.ulValueLen)) == e.hashHex;
}

// Destroys the objects with the entry's CKA_ID that it proves are its own;
// false when a call failed (the entry is kept for the next time).
bool DestroyProved(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const Entry& e, int* count) {
    const std::string id = Unhex(e.idHex);
    CK_ATTRIBUTE tmpl[] = {{CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    if (fn->C_FindObjectsInit(session, tmpl, 1) != CKR_OK) return false;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    bool ok = true;
    while (true) {
        if (fn->C_FindObjects(session, batch, 16, &n) != CKR_OK) {
            ok = false;
            break;
        }
        if (n == 0) break;
        found.insert(found.end(), batch, batch + n);
    }
    fn->C_FindObjectsFinal(session);
    for (CK_OBJECT_HANDLE h : found) {
        bool callFailed = false;
        if (!ProvedOwn(fn, session, h, e, &callFailed)) {
            if (callFailed) ok = false;
            continue;
        }
        if (fn->C_DestroyObject(session, h) == CKR_OK)
            ++*count;
        else
            ok = false;
    }
    return ok;
}

}  // namespace

PendingImport PendingCert(const std::string& id, const std::vector<unsigned char>& der, bool keyPair) {
    return {id, Sha256(der.data(), der.size()), keyPair};
}

void SetPendingFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(JournalMutex());
    JournalPath() = path;
}

std::string DefaultPendingFile() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/keydesk/import-pending";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/keydesk/import-pending";
    return "";
}

std::string TokenSerial(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session) {
    if (fn == nullptr) return "";
    CK_SESSION_INFO si{};
    if (fn->C_GetSessionInfo(session, &si) != CKR_OK) return "";
    CK_TOKEN_INFO ti{};
    if (fn->C_GetTokenInfo(si.slotID, &ti) != CKR_OK) return "";
    return Hex(std::string(reinterpret_cast<const char*>(ti.serialNumber), sizeof ti.serialNumber));
}

bool RollBack(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const std::string& serial,
              const std::vector<CK_OBJECT_HANDLE>& handles, const std::vector<PendingImport>& imports, CK_RV cause) {
    bool failed = false;
    for (CK_OBJECT_HANDLE h : handles)
        if (h != 0 && (fn == nullptr || fn->C_DestroyObject(session, h) != CKR_OK)) failed = true;
    if ((!failed && !IsRemoval(cause)) || imports.empty()) return true;
    if (serial.empty()) return false;  // nothing to file the objects under
    bool saved = false;
    {
        JournalLock lock;
        if (lock.ok()) {
            std::vector<Entry> entries = Load();
            for (const PendingImport& p : imports)
                if (p.certHash.size() == 32) entries.push_back({serial, Hex(p.id), Hex(p.certHash), p.keyPair});
            saved = Save(entries);
        }
    }
    // The session may still work (a failed write that did not take the
    // token away): clear at once what can be cleared.
    if (fn != nullptr) CleanPendingImports(fn, session);
    return saved;
}

int CleanPendingImports(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session) {
    // Logged out, private keys are invisible and would be missed.
    CK_SESSION_INFO si{};
    if (fn == nullptr || fn->C_GetSessionInfo(session, &si) != CKR_OK ||
        (si.state != CKS_RW_USER_FUNCTIONS && si.state != CKS_RO_USER_FUNCTIONS))
        return 0;
    std::string serial = TokenSerial(fn, session);
    if (serial.empty()) return 0;
    std::vector<Entry> mine;
    {
        JournalLock lock;
        if (!lock.ok()) return 0;
        for (const Entry& e : Load())
            if (e.serial == serial) mine.push_back(e);
    }
    if (mine.empty()) return 0;
    // The token is worked on without the lock; other processes may add
    // entries meanwhile, so only the entries done here are dropped after.
    int count = 0;
    std::vector<Entry> done;
    for (const Entry& e : mine)
        if (DestroyProved(fn, session, e, &count)) done.push_back(e);
    if (!done.empty()) {
        JournalLock lock;
        if (lock.ok()) {
            std::vector<Entry> keep;
            for (const Entry& e : Load()) {
                bool isDone = false;
                for (const Entry& d : done) isDone = isDone || d == e;
                if (!isDone) keep.push_back(e);
            }
            Save(keep);
        }
    }
    return count;
}

std::vector<std::string> PendingIds(const std::string& serial) {
    JournalLock lock;
    std::vector<std::string> ids;
    for (const Entry& e : Load())
        if (e.serial == serial) ids.push_back(Unhex(e.idHex));
    return ids;
}

}  // namespace keydesk::import
