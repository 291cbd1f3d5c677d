// Room-making: which connections are closed when descriptors, the connection ceiling or memory run
// short, weighed by the rule of connection_worth.hpp (internal).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/server/connection_worth.hpp"
#include "platform/server/server_core.hpp"

namespace platform {

// The server whose connections make room when memory runs short; set while it serves.
extern std::atomic<ServerCore*> serving_core;

// Closes the connections of least worth until memory is back below the reserve; what the server
// hands to on_memory_pressure while it serves.
void make_room_for_memory();

}  // namespace platform
