// The types a request handler sees: the request, its reply and the handler itself.
#pragma once

#include "platform/server/headers.hpp"
#include "platform/server/request.hpp"
#include "platform/server/response.hpp"
