// Room-making: connections that make no progress closed when descriptors or memory run short (internal).
#pragma once

#include <atomic>

#include "platform/server/server_core.hpp"

namespace platform {

// The server whose connections make room when memory runs short; set while it serves.
extern std::atomic<HttpServer::Core*> serving_core;

// Closes connections that make no progress until memory is back below the reserve; what the
// server hands to on_memory_pressure while it serves.
void make_room_for_memory();

}  // namespace platform
