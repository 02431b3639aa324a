/*
 * Carries messages between processes over a sequenced-packet socket pair. put() sends a short
 * message behind a kind byte, or copies a long one into a sealed memory file and sends just the
 * kind byte with the file's descriptor; take() reverses either form. To share a queue, handoff()
 * lists the descriptors for a child, the child rebuilds its ends with adopt(), and the parent then
 * calls close_consumer_end(). An end this process does not hold is -1.
 */
#include "runtime/ipcqueue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "runtime/childproc.hpp"

namespace tavik {
namespace {

// First byte of every packet: the message follows inline, or lives in the attached file.
constexpr char kInline = 'I';
constexpr char kFile = 'F';

const int kSendBuffer = 4 * 1024 * 1024;  // the kernel caps it at its own maximum

// Sends one packet, whole or not at all: the kind byte, then the parts in order, with `attach_fd`
// as ancillary data unless it is negative.
IpcQueue::PutResult send_packet(int fd, char kind, std::span<const std::string_view> parts, int attach_fd) {
    std::vector<iovec> iov;
    iov.push_back({&kind, 1});
    for (auto p : parts) {
        // The cast is needed because iovec has no const form; sendmsg only reads the bytes.
        if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    if (attach_fd >= 0) {
        std::memset(ctrl, 0, sizeof ctrl);
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &attach_fd, sizeof(int));
    }
    for (;;) {
        // MSG_DONTWAIT keeps a producer from blocking on a full socket, and MSG_NOSIGNAL turns the
        // SIGPIPE of a closed peer into EPIPE.
        if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return IpcQueue::PutResult::Sent;
        if (errno == EINTR) continue;
        // These pass with time: no room in the socket or kernel buffers, or too many descriptors
        // in flight. The caller may send the same message again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ETOOMANYREFS) {
            return IpcQueue::PutResult::Full;
        }
        return IpcQueue::PutResult::Gone;  // EPIPE, ECONNRESET, EBADF: nobody will read it
    }
}

// Returns a descriptor the caller must close, or -1 with nothing left open.
int message_file(std::span<const std::string_view> parts) {
    int fd = ::memfd_create("tavik-message", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    for (auto p : parts) {
        while (!p.empty()) {
            ssize_t n = ::write(fd, p.data(), p.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                return -1;
            }
            // A write may take only part of the bytes, so the rest goes round again.
            p.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The reader trusts the contents not to change under it.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

}  // namespace

// Both ends are close-on-exec, so a program started from here does not hold the queue open unless
// the descriptor is handed over on purpose.
IpcQueue::IpcQueue() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        throw Error(fmt::format("cannot create a queue: {}", std::strerror(errno)));
    }
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    tx_ = sv[0];
    rx_ = sv[1];
}

IpcQueue IpcQueue::adopt(const Record& rec) {
    const int tx = rec.at("tx").get<int>();
    const int rx = rec.contains("rx") ? rec.at("rx").get<int>() : -1;
    // The descriptors had to survive the exec that started this child; marking them again keeps
    // them out of programs it starts in turn.
    for (int fd : {tx, rx}) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return IpcQueue(tx, rx);
}

// The source is left with -1 at both ends, so its destructor does not close descriptors that now
// belong here.
IpcQueue::IpcQueue(IpcQueue&& o) noexcept : tx_(o.tx_), rx_(o.rx_) { o.tx_ = o.rx_ = -1; }

IpcQueue& IpcQueue::operator=(IpcQueue&& o) noexcept {
    if (this != &o) {
        close_all();
        tx_ = o.tx_;
        rx_ = o.rx_;
        o.tx_ = o.rx_ = -1;
    }
    return *this;
}

IpcQueue::~IpcQueue() { close_all(); }

void IpcQueue::close_all() noexcept {
    if (tx_ >= 0) ::close(tx_);
    if (rx_ >= 0) ::close(rx_);
    tx_ = rx_ = -1;
}

IpcQueue::PutResult IpcQueue::put(std::span<const std::string_view> parts) const noexcept {
    if (tx_ < 0) return PutResult::Gone;
    std::size_t size = 0;
    for (auto p : parts) size += p.size();
    // The limit leaves out the kind byte: a message of 16384 bytes makes a packet of 16385,
    // exactly the buffer take() offers, and one of 16385 goes by file.
    if (size <= kInlineLimit) return send_packet(tx_, kInline, parts, -1);
    const int fd = message_file(parts);
    if (fd < 0) return PutResult::Full;  // no memory for the copy: as good as a full queue
    // The packet holds its own reference to the file, so this descriptor can be closed whatever
    // the result.
    const PutResult result = send_packet(tx_, kFile, {}, fd);
    ::close(fd);
    return result;
}

// True is no promise that the next put() succeeds, since another producer may fill the socket
// first. A signal that interrupts the wait gives false early.
bool IpcQueue::wait_writable(std::chrono::milliseconds limit) const noexcept {
    if (tx_ < 0) return false;
    pollfd p{tx_, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    return n > 0 && (p.revents & POLLOUT) != 0;
}

std::optional<std::string> IpcQueue::take() const {
    if (rx_ < 0) throw Error("this process does not consume the queue");
    std::string buf(kInlineLimit + 1, '\0');
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for more descriptors than a valid packet has, so that extra ones are received, closed
    // and refused.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n;
    do {
        n = ::recvmsg(rx_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw Error(fmt::format("queue receive failed: {}", std::strerror(errno)));
    }
    // Collect any attached descriptors first, so none leaks whatever the packet holds.
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The header length is taken off first: one descriptor leaves 4 bytes, 4 / 4 = 1.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.push_back(fd);
            }
        }
    }
    // Closes the descriptors on every way out below, thrown errors included.
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{fds};

    // Even an empty message has its kind byte, so a length of 0 can only mean the end.
    if (n == 0) return std::nullopt;  // every producer is gone; nothing more will come
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) throw Error("queue message truncated");
    if (buf[0] == kInline) {
        if (!fds.empty()) throw Error("queue message malformed");
        return buf.substr(1, static_cast<std::size_t>(n) - 1);
    }
    if (buf[0] != kFile || n != 1 || fds.size() != 1) throw Error("queue message malformed");
    struct stat st {};
    if (::fstat(fds[0], &st) != 0) throw Error("queue message unreadable");
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t off = 0;
    while (off < out.size()) {
        // The file offset is shared with the writer, whose writes left it at the end, so the reads
        // give their own offset, from 0.
        ssize_t r = ::pread(fds[0], out.data() + off, out.size() - off, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw Error("queue message unreadable");
        off += static_cast<std::size_t>(r);
    }
    return out;
}

// The descriptors remain this queue's own and must stay open until the child has been started.
Record IpcQueue::handoff(Handoff& h, bool consumer) const {
    Record r{{"tx", h.keep(tx_)}};
    if (consumer) {
        if (rx_ < 0) throw Error("the receiving end is not held here");
        r["rx"] = h.keep(rx_);
    }
    return r;
}

void IpcQueue::close_consumer_end() {
    if (rx_ >= 0) ::close(rx_);
    rx_ = -1;
}

}  // namespace tavik
