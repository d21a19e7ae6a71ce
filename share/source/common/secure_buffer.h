// Buffers for PINs, passwords and key bytes that wipe themselves.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <vector>

namespace keydesk {

// Wipes memory in a way the compiler cannot optimise away.
inline void SecureWipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// An allocator that wipes every block before it is freed, so growth of a
// vector or string never leaves copies of a secret behind in freed memory.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const noexcept { return false; }
};

// Secret bytes (key material, PIN blocks).
using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// A secret text (PIN, password). Short strings live inside the object, so
// the destructor wipes the object too.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

public:
    using Base::Base;
    SecureString(const Base& other) : Base(other) {}
    ~SecureString() { SecureWipe(&(*this)[0], this->capacity()); }
};

}  // namespace keydesk
