// The shape of every HTTP handler: it fills the response from the request.
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::http {

/// A handler of the router, and the serve function the transport runs.
using Handler = std::function<void(Response&, Request&)>;

}  // namespace velmora::http
