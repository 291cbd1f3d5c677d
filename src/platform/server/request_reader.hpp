// The request reader: requests read out of the bytes a connection has received, apart from any socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/held_memory.hpp"
#include "platform/http/request.hpp"
#include "platform/server/request_head.hpp"

namespace platform {

// Bytes allowed for a request line and its header fields, the blank line included.
inline constexpr std::size_t max_request_head = (1 << 20) + 4096;

// Bytes of body or chunk framing held while reading a body, beyond the request head.
inline constexpr std::size_t read_chunk = 64 * 1024;

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request after another from a connection's input. The caller keeps the bytes received
// and not yet used, passes them to next() and drops the `used` bytes it reports. The head must end
// within max_request_head bytes; the body goes to a form reader as it arrives and is not kept.
// What a request holds is counted in held(), where the caller counts its buffers too, until the
// caller says the request is done.
class RequestReader {
public:
    enum class Step {
        need_more,      // receive more bytes, then call next() again
        send_continue,  // write continue_reply, then call next() again
        ready,          // take() the complete request
        reject,         // write rejection() and close the connection
    };

    // Which parser reads a head: by default one of our own for the plain form nearly every client
    // sends and Beast's for the rest; `beast_only` is for tests that compare the two.
    enum class HeadParser { own_first, beast_only };

    explicit RequestReader(HeadParser heads = HeadParser::own_first);
    ~RequestReader();
    // Makes the thread's spare parsers and request buffers, before the thread serves.
    static void make_thread_state();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    Step next(std::string_view unread, std::size_t& used);

    // The request once next() said ready; the reader then starts on the next one.
    Request take();
    // Whether the connection may carry another request after the one taken.
    bool keep_alive() const { return keep_alive_; }
    // Whether the request taken left part of its body unread: its form was refused before the
    // body's end. The connection is then closed with a lingering read, so that the reply is not
    // lost to a reset.
    bool body_left_unread() const { return body_left_unread_; }
    // The reply to send before closing, once next() said reject.
    std::string rejection() { return std::move(rejection_); }

    // Whether a body is being read: the head is taken and the body not yet whole.
    bool in_body() const;
    // The memory the current request holds.
    HeldMemory& held() { return held_; }
    // The request taken has been answered: what it held is given back.
    void request_done() { held_.release(); }

private:
    struct Parser;
    struct ParserSlot;

    Step parse_head(std::string_view unread, std::size_t head_size, std::size_t& used);
    Step head_read(std::string_view unread, std::size_t& used, const PlainHead& head, bool no_body);
    Step read_body(std::string_view unread, std::size_t& used);
    Step read_plain_body(std::string_view unread, std::size_t& used);
    Step finish();
    Step refuse_body();
    Step reject(std::string reply);
    void drop_parser();
    struct SpareSlots;
    static SpareSlots& spare_slots();

    HeldMemory held_;                   // outlives the parser, whose form reader counts into it
    Parser* parser_ = nullptr;          // set from the end of the head until the request is taken
    std::unique_ptr<ParserSlot> slot_;  // where parser_ is made, taken from its thread's spares
    std::size_t scanned_ = 0;           // bytes of unread input already searched for the end of the head
    bool keep_alive_ = true;
    bool own_head_ = true;
    bool plain_body_ = false;       // the head was read without Beast's parser: its body is counted here
    std::uint64_t plain_left_ = 0;  // bytes of that body not yet read
    bool body_left_unread_ = false;
    std::string rejection_;
};

}  // namespace platform
