// The client side of the bus's control socket: one JSON request line, one JSON reply line.
//
// Requests: {"cmd":"plug","options":{...}} | {"cmd":"unplug","id":N} | {"cmd":"unplug",
// "all":true} | {"cmd":"list"} | {"cmd":"dump","id":N}. Replies carry "ok" (bool) and
// either the result ("id", "devices", "dump", "unplugged") or "error" (text).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kov::sim {

// Sends request to the bus in busDirectory. nullopt when no bus answers (the reason is
// in *error when error is not null).
std::optional<nlohmann::json> ControlRequest(const std::string& busDirectory,
                                             const nlohmann::json& request, std::string* error);

}  // namespace kov::sim
