// The pending reply of a handler that finishes its reply later, for work that waits on the network.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/base/move_only_function.hpp"

namespace platform {

struct Request;
class Response;
class Session;
class HandedOverReply;

// A reply that its handler finishes after it has returned. Made by the connection, which keeps
// the request and the reply meanwhile and serves nothing more; finish() posts the completion to
// the connection's own loop (its executor taken when the reply is made), where it runs with them,
// and the connection then sends the reply. So a completion runs on its connection's loop,
// whichever thread finishes it.
class PendingReply {
public:
    // What runs on the connection's loop with its request and reply; it may hold what cannot be
    // copied, and must not refer to the handler's frame.
    using Finish = MoveOnlyFunction<void(Response&, Request&)>;

    // Finishes nothing: what a reply on no connection gets.
    PendingReply() = default;
    PendingReply(PendingReply&&) noexcept = default;
    PendingReply& operator=(PendingReply&& other) noexcept;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // Left unfinished, the connection is closed without a reply.
    ~PendingReply();

    // Callable from any thread, once.
    void finish(Finish finish);
    // Hands the reply to the work it waits for, with how to end that work should the client leave
    // first (`abandon` then runs on the connection's loop). Only the reply still in its handler's
    // hands can be given an abandon step: what is handed over can only be finished.
    HandedOverReply hand_over(std::function<void()> abandon) &&;

private:
    friend class Response;
    friend class HandedOverReply;
    PendingReply(std::shared_ptr<Session> session, boost::asio::any_io_executor loop)
        : session_(std::move(session)), loop_(std::move(loop)) {}

    std::shared_ptr<Session> session_;
    boost::asio::any_io_executor loop_;
};

// A pending reply handed over to the work it waits for, with its abandon step set.
class HandedOverReply {
public:
    HandedOverReply() = default;
    // Callable from any thread, once; left unfinished, the connection is closed without a reply.
    void finish(PendingReply::Finish finish) { reply_.finish(std::move(finish)); }

private:
    friend class PendingReply;
    explicit HandedOverReply(PendingReply reply) : reply_(std::move(reply)) {}

    PendingReply reply_;
};

}  // namespace platform
