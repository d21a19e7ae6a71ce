// A card in a vpcd virtual reader, for PrivatePcscd: connects to the port the
// reader listens on (in pcscd's private network, whose loopback it brings
// up), answers the reader's ATR request with a plain T=1 ATR and every APDU
// with "instruction not supported" (a card no OpenSC driver knows, so its
// slot shows a token OpenSC does not recognise), and ends when the reader
// goes. vpcd's protocol: each message is a 2-byte big-endian length and its
// bytes; a 1-byte message is a control code (0 off, 1 on, 2 reset, 4 ATR;
// only the ATR is answered), anything longer is an APDU.
//
// Usage: keydesk_vpcd_card PORT READY_FILE OUT_FILE
// READY_FILE is made once pcscd has powered the card up and read its ATR:
// what pcscd does just before it shows the card to its clients. While
// OUT_FILE exists the card is out of the reader (disconnected); it goes back
// in when the file is removed. The card ends when pcscd (its parent) does.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

constexpr unsigned char kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
constexpr unsigned char kNotSupported[] = {0x6D, 0x00};
constexpr unsigned char kControlOn = 1;
constexpr unsigned char kControlAtr = 4;

void LoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) == 0) {
        req.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &req);
    }
    close(fd);
}

bool ReadAll(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        // vpcd writes a message's length and its bytes apart: acknowledged at
        // once, the second write is not held back (40 ms per APDU otherwise).
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        const ssize_t n = read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Send(int fd, const unsigned char* data, size_t size) {
    std::vector<unsigned char> message = {static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    message.insert(message.end(), data, data + size);
    return write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
}

bool Exists(const char* path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Connected to the reader's port, or -1 once `gone` (the reader listens once
// pcscd has loaded it).
template <class Gone>
int Connect(const sockaddr_in& addr, Gone gone) {
    while (!gone()) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        Pause();
    }
    return -1;
}

// Answers the reader until it goes (false) or the card is taken out (true).
bool Serve(int fd, const char* ready, const char* out) {
    bool poweredUp = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 0) {
            if (!Exists(out)) continue;
            std::remove(ready);
            return true;
        }
        unsigned char header[2];
        if (!ReadAll(fd, header, sizeof header)) return false;
        std::vector<unsigned char> message((header[0] << 8) | header[1]);
        if (!ReadAll(fd, message.data(), message.size())) return false;
        bool sent = true;
        if (message.size() == 1) {
            if (message[0] == kControlOn) poweredUp = true;
            if (message[0] == kControlAtr) {
                sent = Send(fd, kAtr, sizeof kAtr);
                if (poweredUp) std::ofstream(ready).close();
            }
        } else {
            sent = Send(fd, kNotSupported, sizeof kNotSupported);
        }
        if (!sent) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT READY_FILE OUT_FILE\n", argv[0]);
        return 64;
    }
    const char* ready = argv[2];
    const char* out = argv[3];
    const pid_t pcscd = getppid();
    const auto gone = [pcscd] { return getppid() != pcscd; };
    LoopbackUp();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 0)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        while (Exists(out)) {
            if (gone()) return 0;
            Pause();
        }
        const int fd = Connect(addr, gone);
        if (fd < 0) return 0;
        const bool takenOut = Serve(fd, ready, out);
        close(fd);
        if (!takenOut) return 0;  // the reader went
    }
}
