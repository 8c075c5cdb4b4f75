/*
 * Turns engine replies into checked JSON and back into plain values. GetAnswer sends the request
 * and hands a good body to Parse, which fixes the top-level kind; callers then walk down from
 * Root() with Member, Optional and Text, whose errors are all worded by wrong(). The pointers
 * these give point into the JSON they were asked about, so the answer must outlive them. DumpJSON
 * and EngineTime stand apart and keep no state.
 */
#include "vek/runtime/engine_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "vek/deploy/values.hpp"

namespace vek::runtime {

std::expected<EngineAnswer, base::Error> EngineAnswer::Parse(std::string request, std::string_view body,
                                                             json::value_t kind) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before the root is used.
  json root = json::parse(body, nullptr, false);
  // Built before the checks, with a null root, because wrong() needs the request's name for its
  // message.
  EngineAnswer answer(std::move(request), nullptr);
  if (root.is_discarded()) return std::unexpected(answer.wrong("the answer is not JSON"));
  answer.root_ = std::move(root);
  if (auto fits = answer.Expect(answer.root_, kind, "the answer"); !fits) return std::unexpected(fits.error());
  return answer;
}

base::Error EngineAnswer::wrong(std::string_view what) const {
  return base::Error(fmt::format("engine: unexpected answer to {}: {}", request_, what));
}

// The kinds must match exactly, numbers included: the parser stores 5 as number_unsigned and -5 as
// number_integer, and asking for one refuses the other.
std::expected<void, base::Error> EngineAnswer::Expect(const json& item, json::value_t kind,
                                                      std::string_view where) const {
  if (item.type() == kind) return {};
  return std::unexpected(
      wrong(fmt::format("{} is {}, not {}", where, deploy::KindName(item.type()), deploy::KindName(kind))));
}

// Has three outcomes: an error when `object` is no object or the field has another kind, nullptr
// when the field is absent or null, and otherwise a pointer to the value, not a copy.
std::expected<const nlohmann::json*, base::Error> EngineAnswer::Optional(const json& object, std::string_view field,
                                                                         json::value_t kind) const {
  if (!object.is_object()) return std::unexpected(wrong(fmt::format("{} is not in an object", field)));
  auto found = object.find(field);
  if (found == object.end() || found->is_null()) return nullptr;
  if (auto fits = Expect(*found, kind, fmt::format("field {}", field)); !fits) return std::unexpected(fits.error());
  return &*found;
}

std::expected<const nlohmann::json*, base::Error> EngineAnswer::Member(const json& object, std::string_view field,
                                                                       json::value_t kind) const {
  auto found = Optional(object, field, kind);
  // Optional has already refused a wrong kind, so only nullptr is left to turn into an error; a
  // field that is null is therefore also reported as missing.
  if (found && *found == nullptr) return std::unexpected(wrong(fmt::format("field {} is missing", field)));
  return found;
}

std::expected<std::string, base::Error> EngineAnswer::Text(const json& object, std::string_view field) const {
  auto found = Member(object, field, json::value_t::string);
  if (!found) return std::unexpected(found.error());
  return (*found)->get<std::string>();
}

std::string DumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A separate overload because ordered_json keeps its keys in insertion order; going through
// nlohmann::json would sort them.
std::string DumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::chrono::system_clock::time_point EngineTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // The clock counts nanoseconds: past 2262 a time cannot be held (and no engine sends one).
  if (in.fail() || tm.tm_year < 71 || tm.tm_year > 2200 - 1900) return {};
  // timegm reads the fields as UTC whatever the host's time zone; a written offset is taken off at
  // the end.
  auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // The fraction counts: a time cut to its second makes a container look up to a second
  // longer up than it was.
  std::string rest = text.substr(std::min<std::size_t>(text.size(), static_cast<std::size_t>(in.tellg())));
  // `rest` is what follows the seconds. If the text ends there, tellg can give -1, which as a
  // size_t is huge, and the min above cuts it to the text's length, leaving `rest` empty.
  std::size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    std::int64_t nanos = 0;
    int digits = 0;
    for (++i; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (rest[i] - '0');
    if (digits == 0) return {};
    // Scales a short fraction up to nanoseconds: ".5" gives nanos 5 and one digit, and eight
    // multiplications make it 500000000. Digits after the ninth are passed over but still counted,
    // so the zone is found behind them.
    for (int d = std::min(digits, 9); d < 9; ++d) nanos *= 10;
    at += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  }
  // "Z", or the offset of a local time ("+01:00"), as /info's SystemTime is written.
  std::string zone = rest.substr(i);
  if (zone == "Z" || zone.empty()) return at;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && std::isdigit(zone[1]) &&
      std::isdigit(zone[2]) && std::isdigit(zone[4]) && std::isdigit(zone[5])) {
    auto offset = std::chrono::hours(std::stoi(zone.substr(1, 2))) + std::chrono::minutes(std::stoi(zone.substr(4, 2)));
    // A zone ahead of UTC shows a later clock, so its offset is subtracted: 02:35:10+01:00 becomes
    // 01:35:10 UTC.
    return zone[0] == '+' ? at - offset : at + offset;
  }
  return {};
}

std::expected<EngineAnswer, base::Error> GetAnswer(const EngineAPI& api, const std::string& path, const Query& query,
                                                   Deadline deadline, nlohmann::json::value_t kind) {
  auto r = api.Do("GET", path, query, std::nullopt, {}, deadline);
  if (!r) return std::unexpected(r.error());
  // The status is checked before the body is parsed, so a refusal carries the engine's own message
  // rather than a complaint about the answer's shape.
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  return EngineAnswer::Parse("GET " + path, r->Body, kind);
}

}  // namespace vek::runtime
