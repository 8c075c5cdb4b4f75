/*
 * Cuts the engine's pull stream into lines and hands each JSON object to the callback as a
 * PullMessage. Feed keeps an unfinished line in pending_ until a later chunk completes it, and
 * Finish, called after the last chunk, delivers what remains, so one object serves one stream.
 */
#include "vek/runtime/pull_progress.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace vek::runtime {

bool PullProgress::line(std::string_view text, const Deliver& deliver) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return true;
  PullMessage m;
  if (auto s = j.find("status"); s != j.end() && s->is_string()) m.status = s->get<std::string>();
  if (auto d = j.find("errorDetail"); d != j.end() && d->is_object()) {
    auto code = d->find("code");
    auto message = d->find("message");
    // A value above INT64_MAX turns negative when read as signed (2^64-1 reads as -1) and would
    // pass the range test, hence the separate unsigned check. A code that does not fit becomes 0;
    // the message is kept.
    bool fits = code != d->end() && code->is_number_integer() && code->get<std::int64_t>() >= INT32_MIN &&
                code->get<std::int64_t>() <= INT32_MAX &&
                !(code->is_number_unsigned() && code->get<std::uint64_t>() > INT32_MAX);
    m.errorDetail = std::make_pair(fits ? static_cast<int>(code->get<std::int64_t>()) : 0,
                                   message != d->end() && message->is_string() ? message->get<std::string>() : "");
  }
  if (auto e = j.find("error"); e != j.end() && e->is_string()) m.error = e->get<std::string>();
  return deliver(std::move(m));
}

bool PullProgress::Feed(std::string_view chunk, const Deliver& deliver) {
  std::size_t nl;
  while ((nl = chunk.find('\n')) != std::string_view::npos) {
    bool more;
    if (pending_.empty()) {
      more = line(chunk.substr(0, nl), deliver);
    } else {
      pending_.append(chunk.substr(0, nl));
      more = line(pending_, deliver);
      pending_.clear();
    }
    chunk.remove_prefix(nl + 1);
    // The rest of the chunk is dropped once the callback declines.
    if (!more) return false;
  }
  pending_.append(chunk);
  return true;
}

bool PullProgress::Finish(const Deliver& deliver) {
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return line(last, deliver);
}

}  // namespace vek::runtime
