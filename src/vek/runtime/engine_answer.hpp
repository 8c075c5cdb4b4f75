#pragma once
// The engine's JSON answers, read with every field checked: an answer of another shape (not
// JSON, a field missing or of another kind) is an error that names the request and the
// field, never an exception.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

class EngineAnswer {
 public:
  using json = nlohmann::json;

  // `body` as the answer to `request` ("GET /containers/json"), whose top level must be `kind`.
  static std::expected<EngineAnswer, base::Error> Parse(std::string request, std::string_view body, json::value_t kind);

  const json& Root() const { return root_; }
  // `item` (an element of a list in the answer) must be `kind`; `where` names it.
  std::expected<void, base::Error> Expect(const json& item, json::value_t kind, std::string_view where) const;
  // The member `field` of the object `object`, which must be there and be `kind`.
  std::expected<const json*, base::Error> Member(const json& object, std::string_view field, json::value_t kind) const;
  // The same, but a missing or null member gives nullptr.
  std::expected<const json*, base::Error> Optional(const json& object, std::string_view field,
                                                   json::value_t kind) const;
  // A text member that must be there.
  std::expected<std::string, base::Error> Text(const json& object, std::string_view field) const;

 private:
  EngineAnswer(std::string request, json root) : request_(std::move(request)), root_(std::move(root)) {}
  base::Error wrong(std::string_view what) const;

  std::string request_;
  json root_;
};

// GET `path` read as an answer whose top level is `kind`; an answer outside 2xx is the engine's error.
std::expected<EngineAnswer, base::Error> GetAnswer(const EngineAPI& api, const std::string& path, const Query& query,
                                                   Deadline deadline, nlohmann::json::value_t kind);

// JSON text of a request body or header; text that is not UTF-8 is replaced, never thrown on.
std::string DumpJSON(const nlohmann::json& j);
std::string DumpJSON(const nlohmann::ordered_json& j);

// "2026-12-16T01:35:10.123456789Z" as the engine writes times (or with an offset, "+01:00", as
// it writes its own clock), to the nanosecond; the epoch when it is not that.
std::chrono::system_clock::time_point EngineTime(const std::string& text);

}  // namespace vek::runtime
