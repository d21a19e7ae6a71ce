#include "import_journal.h"

#include <unistd.h>
#include <sys/stat.h>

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
};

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

// Caller holds the mutex.
std::vector<Entry> Load() {
    const std::string& path = JournalPath();
    if (path.empty()) return MemoryEntries();
    std::vector<Entry> entries;
    std::ifstream in(path);
    std::string serial, id;
    while (in >> serial >> id) entries.push_back({serial, id});
    return entries;
}

void MakeParents(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        mkdir(path.substr(0, pos).c_str(), 0700);
}

void Save(const std::vector<Entry>& entries) {
    const std::string& path = JournalPath();
    if (path.empty()) {
        MemoryEntries() = entries;
        return;
    }
    if (entries.empty()) {
        unlink(path.c_str());
        return;
    }
    MakeParents(path);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const Entry& e : entries) out << e.serial << ' ' << e.idHex << '\n';
        if (!out) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

bool IsRemoval(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_ERROR;
}

// Destroys every object with this CKA_ID; false when a call failed.
bool DestroyById(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const std::string& id, int* count) {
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
        if (fn->C_DestroyObject(session, h) == CKR_OK)
            ++*count;
        else
            ok = false;
    }
    return ok;
}

}  // namespace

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

void RollBack(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const std::string& serial,
              const std::vector<CK_OBJECT_HANDLE>& handles, const std::vector<std::string>& ids, CK_RV cause) {
    bool failed = false;
    for (CK_OBJECT_HANDLE h : handles)
        if (h != 0 && (fn == nullptr || fn->C_DestroyObject(session, h) != CKR_OK)) failed = true;
    if ((!failed && !IsRemoval(cause)) || serial.empty() || ids.empty()) return;
    {
        std::lock_guard<std::mutex> lock(JournalMutex());
        std::vector<Entry> entries = Load();
        for (const std::string& id : ids) entries.push_back({serial, Hex(id)});
        Save(entries);
    }
    // The session may still work (a failed write that did not take the
    // token away): clear at once what can be cleared.
    if (fn != nullptr) CleanPendingImports(fn, session);
}

int CleanPendingImports(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session) {
    // Logged out, private keys are invisible and would be missed.
    CK_SESSION_INFO si{};
    if (fn == nullptr || fn->C_GetSessionInfo(session, &si) != CKR_OK ||
        (si.state != CKS_RW_USER_FUNCTIONS && si.state != CKS_RO_USER_FUNCTIONS))
        return 0;
    std::string serial = TokenSerial(fn, session);
    if (serial.empty()) return 0;
    std::lock_guard<std::mutex> lock(JournalMutex());
    std::vector<Entry> entries = Load();
    std::vector<Entry> keep;
    int count = 0;
    for (const Entry& e : entries) {
        if (e.serial != serial || !DestroyById(fn, session, Unhex(e.idHex), &count)) keep.push_back(e);
    }
    if (keep.size() != entries.size()) Save(keep);
    return count;
}

std::vector<std::string> PendingIds(const std::string& serial) {
    std::lock_guard<std::mutex> lock(JournalMutex());
    std::vector<std::string> ids;
    for (const Entry& e : Load())
        if (e.serial == serial) ids.push_back(Unhex(e.idHex));
    return ids;
}

}  // namespace keydesk::import
