/*
 * Reads engine answers as JSON whose shape is checked at each access, and writes JSON and reads
 * times for the calls around them. GetAnswer makes the request and hands a 2xx body to Parse,
 * which checks the top level; Member and Text then build on Optional, and Optional on Expect.
 * Failed checks end in wrong(), which adds the request's name to the message.
 */
#include "vek/runtime/engine_answer.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iomanip>
#include <sstream>

#include "vek/deploy/values.hpp"

namespace vek::runtime {

std::expected<EngineAnswer, base::Error> EngineAnswer::Parse(std::string request, std::string_view body,
                                                             json::value_t kind) {
  // With exceptions off, bad input gives a discarded value, which is tested below.
  json root = json::parse(body, nullptr, false);
  // Built before the body is judged, because wrong() needs the request's name even when parsing
  // failed.
  EngineAnswer answer(std::move(request), nullptr);
  if (root.is_discarded()) return std::unexpected(answer.wrong("the answer is not JSON"));
  answer.root_ = std::move(root);
  if (auto fits = answer.Expect(answer.root_, kind, "the answer"); !fits) return std::unexpected(fits.error());
  return answer;
}

base::Error EngineAnswer::wrong(std::string_view what) const {
  return base::Error(fmt::format("engine: unexpected answer to {}: {}", request_, what));
}

std::expected<void, base::Error> EngineAnswer::Expect(const json& item, json::value_t kind,
                                                      std::string_view where) const {
  // The kinds must be identical, also among numbers: the parser stores 5 as number_unsigned, so
  // asking for number_integer refuses it.
  if (item.type() == kind) return {};
  return std::unexpected(
      wrong(fmt::format("{} is {}, not {}", where, deploy::KindName(item.type()), deploy::KindName(kind))));
}

std::expected<const nlohmann::json*, base::Error> EngineAnswer::Optional(const json& object, std::string_view field,
                                                                         json::value_t kind) const {
  // find on a non-object returns end(), so without this check a wrong shape would pass as a
  // missing field.
  if (!object.is_object()) return std::unexpected(wrong(fmt::format("{} is not in an object", field)));
  auto found = object.find(field);
  if (found == object.end() || found->is_null()) return nullptr;
  if (auto fits = Expect(*found, kind, fmt::format("field {}", field)); !fits) return std::unexpected(fits.error());
  // The pointer leads into `object` and is no copy, so it is valid only while that JSON value
  // lives unchanged.
  return &*found;
}

std::expected<const nlohmann::json*, base::Error> EngineAnswer::Member(const json& object, std::string_view field,
                                                                       json::value_t kind) const {
  auto found = Optional(object, field, kind);
  if (found && *found == nullptr) return std::unexpected(wrong(fmt::format("field {} is missing", field)));
  return found;
}

std::expected<std::string, base::Error> EngineAnswer::Text(const json& object, std::string_view field) const {
  auto found = Member(object, field, json::value_t::string);
  if (!found) return std::unexpected(found.error());
  return (*found)->get<std::string>();
}

std::string DumpJSON(const nlohmann::json& j) {
  // An indent of -1 gives compact text on one line. The default error handler would throw on
  // invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Parsing stops after the seconds, so a fraction is dropped, and timegm takes the fields as UTC.
// tm_year counts from 1900: years before 1971 or after 2200 give the epoch, as does
// "0001-01-01T00:00:00Z".
std::chrono::system_clock::time_point EngineTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // The clock counts nanoseconds: past 2262 a time cannot be held (and no engine sends one).
  if (in.fail() || tm.tm_year < 71 || tm.tm_year > 2200 - 1900) return {};
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::expected<EngineAnswer, base::Error> GetAnswer(const EngineAPI& api, const std::string& path, const Query& query,
                                                   Deadline deadline, nlohmann::json::value_t kind) {
  auto r = api.Do("GET", path, query, std::nullopt, {}, deadline);
  if (!r) return std::unexpected(r.error());
  // The status is checked before the shape: an error body can itself be a JSON object and would
  // pass when `kind` is object.
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  return EngineAnswer::Parse("GET " + path, r->Body, kind);
}

}  // namespace vek::runtime
