/*
 * Answers one JSON-RPC request from a registry of tools and prompts, and builds and enforces the
 * input schemas of typed tools. The same field list feeds schemaOf, which tells clients what to
 * send, and checkArguments, which tests what they did send, so the two must agree. Server::handle
 * picks the method by name, finds the entry by a linear search, runs its handler and turns the
 * returned structs into JSON. Protocol failures leave it as RPCError, while a failing tool still
 * yields a normal result. Registration comes before serving, because the tool list is encoded once
 * and then kept.
 */
#include "mcpkit/protocol.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "json/writer.hpp"

namespace velmora::mcpkit {

namespace {

// An integer must be held as one: a number stored as a double is refused even when it is whole.
// Null matches no type, and neither does an unknown type name.
bool hasType(std::string_view type, const boost::json::value& v) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "integer") return v.is_int64() || v.is_uint64();
  if (type == "object") return v.is_object();
  return false;
}

// Names integers with the schema's own word, so that an error compares like with like.
std::string_view kindOf(const boost::json::value& v) {
  if (v.is_int64() || v.is_uint64()) return "integer";
  return json::kindName(v);
}

// A missing member, one of another type and params that are no object all give the empty text, so
// callers need no checks of their own.
std::string text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* m = v.get_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(m->get_string());
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Empty texts are left out instead of sent as "". Without annotations the hint is absent too,
// which differs from sending false.
boost::json::object toolJSON(const Tool& t) {
  boost::json::object o;
  o["name"] = t.Name;
  if (!t.Title.empty()) o["title"] = t.Title;
  if (!t.Description.empty()) o["description"] = t.Description;
  o["inputSchema"] = t.InputSchema;
  if (t.Annotations) o["annotations"] = {{"readOnlyHint", t.Annotations->ReadOnlyHint}};
  return o;
}

boost::json::object contentJSON(const TextContent& c) {
  return {{"type", c.Type}, {"text", c.Text}};
}

}  // namespace

boost::json::object schemaOf(const std::vector<FieldSpec>& fields) {
  boost::json::object props;
  boost::json::array required;
  for (const auto& f : fields) {
    boost::json::object p{{"type", f.type}};
    if (!f.description.empty()) p["description"] = f.description;
    props[f.key] = std::move(p);
    if (f.required) required.emplace_back(f.key);
  }
  boost::json::object s{{"type", "object"}, {"properties", std::move(props)}};
  // The member is left out when no field is required.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Reports the first failure in field order. Properties that no field names are passed over. For a
// required string field "form", the arguments {"form": 7} give: property "form": type: 7 has type
// "integer", want "string".
std::string checkArguments(const std::vector<FieldSpec>& fields, const boost::json::value& args) {
  // A call without arguments arrives here as null and passes when nothing is required; the typed
  // tool then runs on a default record.
  if (args.is_null() &&
      std::none_of(fields.begin(), fields.end(), [](const FieldSpec& f) { return f.required; })) {
    return "";
  }
  if (!args.is_object())
    return fmt::format("type: {} has type \"{}\", want \"object\"", json::encode(args),
                       kindOf(args));
  const auto& o = args.get_object();
  for (const auto& f : fields) {
    const auto* v = o.if_contains(f.key);
    if (v == nullptr) {
      if (f.required) return fmt::format("required: missing property \"{}\"", f.key);
      continue;
    }
    // An optional field may be given as null, which leaves it absent.
    if (v->is_null() && !f.required) continue;
    // A required field given as null gets this far and fails here.
    if (!hasType(f.type, *v)) {
      return fmt::format("property \"{}\": type: {} has type \"{}\", want \"{}\"", f.key,
                         json::encode(*v), kindOf(*v), f.type);
    }
  }
  return "";
}

void Server::AddTool(Tool t, ToolHandler h) {
  for (auto& e : tools_) {
    if (e.tool.Name == t.Name) {
      // Replacing in place keeps the tool's position in the list.
      e = {std::move(t), std::move(h)};
      return;
    }
  }
  tools_.push_back({std::move(t), std::move(h)});
}

// Names are not compared here: of two prompts with the same name both are listed, and prompts/get
// answers with the first.
void Server::AddPrompt(Prompt p, PromptHandler h) {
  prompts_.push_back({std::move(p), std::move(h)});
}

std::vector<std::string> Server::toolNames() const {
  std::vector<std::string> out;
  for (const auto& e : tools_) out.push_back(e.tool.Name);
  return out;
}

const std::string& Server::toolsListJSON() const {
  // The method is const and may run in several threads at once; the flag lets one of them build
  // the text while the others wait. A tool added after that can be called but is not listed.
  std::call_once(listed_, [this] {
    boost::json::array list;
    for (const auto& e : tools_) list.emplace_back(toolJSON(e.tool));
    listJSON_ = json::encode(boost::json::value(boost::json::object{{"tools", std::move(list)}}));
  });
  return listJSON_;
}

boost::json::value Server::handle(std::string_view method, const boost::json::value& params,
                                  const TokenInfo* info) const {
  if (method == "initialize") {
    // The client's version when spoken here, else the newest one.
    std::string version(kProtocolVersions[0]);
    const std::string asked = text(params, "protocolVersion");
    // Only an exact match counts: asking for "2025-03-26" gives that back, while an unknown or
    // missing version gives "2025-11-25".
    for (auto v : kProtocolVersions) {
      if (v == asked) version = asked;
    }
    boost::json::object server{{"name", impl_->Name}, {"version", impl_->Version}};
    if (!impl_->Title.empty()) server["title"] = impl_->Title;
    boost::json::object out{
        {"protocolVersion", version},
        {"capabilities", {{"tools", boost::json::object{}}, {"prompts", boost::json::object{}}}},
        {"serverInfo", std::move(server)}};
    if (!impl_->Instructions.empty()) out["instructions"] = impl_->Instructions;
    return out;
  }
  if (method == "ping") return boost::json::object{};
  if (method == "tools/list") return json::parseFirst(toolsListJSON());
  if (method == "tools/call") {
    const std::string name = text(params, "name");
    for (const auto& e : tools_) {
      if (e.tool.Name != name) continue;
      // Arguments stay null when the client sent none, which checkArguments relies on.
      CallRequest req{name, nullptr, info};
      if (const auto* a = member(params, "arguments")) req.Arguments = *a;
      ToolResult r;
      try {
        r = e.handler(req);
      } catch (const std::exception& err) {
        // The failure goes back as a result marked isError, so the assistant can read it, for
        // example "auth.tokenReadOnly: this token can only read". This also covers an RPCError
        // thrown inside a tool.
        r = ToolResult{{TextContent{"text", err.what()}}, true};
      }
      boost::json::array content;
      for (const auto& c : r.Content) content.emplace_back(contentJSON(c));
      boost::json::object out{{"content", std::move(content)}};
      if (r.IsError) out["isError"] = true;
      return out;
    }
    throw RPCError(-32602, fmt::format("unknown tool \"{}\"", name));
  }
  if (method == "prompts/list") {
    boost::json::array list;
    for (const auto& e : prompts_) {
      boost::json::array args;
      for (const auto& a : e.prompt.Arguments) {
        boost::json::object o{{"name", a.Name}};
        if (!a.Description.empty()) o["description"] = a.Description;
        if (a.Required) o["required"] = true;
        args.emplace_back(std::move(o));
      }
      boost::json::object p{{"name", e.prompt.Name}};
      if (!e.prompt.Title.empty()) p["title"] = e.prompt.Title;
      if (!e.prompt.Description.empty()) p["description"] = e.prompt.Description;
      if (!args.empty()) p["arguments"] = std::move(args);
      list.emplace_back(std::move(p));
    }
    return boost::json::object{{"prompts", std::move(list)}};
  }
  if (method == "prompts/get") {
    const std::string name = text(params, "name");
    for (const auto& e : prompts_) {
      if (e.prompt.Name != name) continue;
      GetPromptRequest req{name, {}, info};
      const auto* a = member(params, "arguments");
      if (a != nullptr && a->is_object()) {
        for (const auto& kv : a->get_object()) {
          // Values that are not strings are dropped, so the handler sees them as absent. Required
          // is only listed, not enforced here.
          if (kv.value().is_string())
            req.Arguments[kv.key()] = std::string(kv.value().get_string());
        }
      }
      // Unlike a tool's, an exception from a prompt handler is not caught here and reaches the
      // caller of handle.
      const PromptResult r = e.handler(req);
      boost::json::array msgs;
      for (const auto& m : r.Messages) {
        msgs.emplace_back(
            boost::json::object{{"role", m.Role}, {"content", contentJSON(m.Content)}});
      }
      boost::json::object out{{"messages", std::move(msgs)}};
      if (!r.Description.empty()) out["description"] = r.Description;
      return out;
    }
    throw RPCError(-32602, fmt::format("unknown prompt \"{}\"", name));
  }
  throw RPCError(-32601, fmt::format("method \"{}\" not found", method));
}

}  // namespace velmora::mcpkit
