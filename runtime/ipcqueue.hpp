#pragma once
// A private message queue from any number of producer processes and threads to one
// consumer process: a sequenced-packet socket pair, so every message arrives whole and in
// its sender's order, with no lock and no name another local user could open. Messages
// too big for the socket travel in a sealed anonymous memory file passed along with a
// small header.
//
// Producers never wait: when the socket is full the message is refused (Full), and when
// the consumer has gone (its end is closed everywhere) it is refused as Gone. A producer
// that must not lose what was refused holds it and sends it again (see TaskSender).
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tavik {

class Handoff;

class IpcQueue {
public:
    enum class PutResult { Sent, Full, Gone };

    IpcQueue();  // both ends open, in this process
    // The end(s) named in a hand-off record (a producer gets only the sending end).
    static IpcQueue adopt(const Record& rec);
    IpcQueue(IpcQueue&&) noexcept;
    IpcQueue& operator=(IpcQueue&&) noexcept;
    ~IpcQueue();

    // Producer side; safe from any thread. A message may be given in parts, which arrive
    // joined as one.
    PutResult put(std::string_view message) const noexcept { return put(std::span(&message, 1)); }
    PutResult put(std::span<const std::string_view> parts) const noexcept;
    // Waits at most `limit` for the socket to take a message again; true when it may.
    bool wait_writable(std::chrono::milliseconds limit) const noexcept;

    // Consumer side. Descriptor that polls readable when a message (or the end of all
    // producers) is waiting.
    int consumer_fd() const { return rx_; }
    // Takes one message without waiting; nullopt when none is waiting. Throws on a
    // broken message.
    std::optional<std::string> take() const;

    // Describes the sending end (and the receiving end when `consumer`) for a child.
    Record handoff(Handoff& h, bool consumer) const;
    // Called once the consumer child has been started: from then on only it holds the
    // receiving end, so its death is seen by every producer as Gone.
    void close_consumer_end();

    // Messages at most this long travel inline; longer ones in a memory file.
    static constexpr std::size_t kInlineLimit = 16 * 1024;

private:
    IpcQueue(int tx, int rx) : tx_(tx), rx_(rx) {}
    void close_all() noexcept;
    int tx_ = -1;
    int rx_ = -1;
};

}  // namespace tavik
