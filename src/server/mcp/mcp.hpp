// The MCP endpoint "/mcp": the MCP kit set up for this program, with the
// tools for assistants and the prompt. The route table registers the handler
// that `newMCP` builds; the rest of the server knows nothing of it.
#pragma once

#include "http/handler.hpp"

namespace velmora::mcpkit {
class API;
class Handler;
}  // namespace velmora::mcpkit

namespace velmora::server {

class Server;

/// The handler of "/mcp": the MCP kit with the tools and the prompt, calling
/// the server's router in memory.
http::Handler newMCP(Server& s);
/// Registers the tools for every token on both of the kit's servers; they
/// call the REST API through `api`, which must outlive the kit.
void addMCPReadTools(Server& s, mcpkit::Handler& h, const mcpkit::API& api);
/// Registers the tools that only write tokens are offered.
void addMCPWriteTools(Server& s, mcpkit::Handler& h, const mcpkit::API& api);

}  // namespace velmora::server
