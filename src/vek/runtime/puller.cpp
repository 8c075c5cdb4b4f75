#include "vek/runtime/puller.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "vek/base/logger.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/pull_progress.hpp"

namespace vek::runtime {
namespace {

using json = nlohmann::json;

// A closable queue; Pop waits for an item or the close, Push after the close is refused.
template <class T>
class Channel {
 public:
  bool Push(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using Message = PullMessage;

// What the workers, the closing task and the caller share; it outlives an early return.
struct Shared {
  Channel<std::string> queue;
  Channel<Message> messages;
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;  // pulls queued and not finished
  bool abandoned = false;
};

bool refusedLogin(const std::string& text) {
  return text.find("unauthorized") != std::string::npos || text.find("authentication required") != std::string::npos;
}

// Once a failure is known no new pull starts; the caller ends on the failure.
void abandon(Shared& s) {
  std::lock_guard lock(s.mu);
  s.abandoned = true;
  s.cv.notify_all();
}

bool abandoned(Shared& s) {
  std::lock_guard lock(s.mu);
  return s.abandoned;
}

// Name and tag of "name:tag"; the tag is empty when there is none.
std::pair<std::string, std::string> splitReference(const std::string& reference) {
  auto colon = reference.rfind(':');
  auto slash = reference.rfind('/');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {reference, ""};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

void finishOne(Shared& s) {
  std::lock_guard lock(s.mu);
  --s.pending;
  s.cv.notify_all();
}

void pull(std::shared_ptr<Shared> s, std::shared_ptr<EngineAPI> client, std::string auth) {
  while (auto reference = s->queue.Pop()) {
    if (abandoned(*s)) return;
    base::LogDebug("Downloading image {}", *reference);
    auto [name, tag] = splitReference(*reference);
    PullProgress progress;
    PullProgress::Deliver deliver = [&](Message m) {
      bool failure = m.Failed();
      // The failure is delivered before the abandonment closes the channel.
      bool delivered = s->messages.Push(std::move(m));
      if (failure) abandon(*s);
      return delivered && !failure;
    };
    auto onData = [&](std::string_view chunk) { return progress.Feed(chunk, deliver); };
    auto r = client->Stream("POST", "/images/create", {{"fromImage", name}, {"tag", tag}}, {{"X-Registry-Auth", auth}},
                            onData);
    if (!r || !r->Ok()) {
      // A failed request: one error message, and this worker stops (the count stays, so the
      // caller ends on the message).
      Message failure;
      std::string text = r ? EngineError(*r).Text() : r.error().Text();
      failure.errorDetail = std::make_pair(r && refusedLogin(text) ? 401 : 0, text);
      s->messages.Push(failure);
      abandon(*s);
      return;
    }
    progress.Finish(deliver);
    finishOne(*s);
  }
}

}  // namespace

RegistryCredentials RegistryCredentials::FromEnv(const base::Env& env) {
  RegistryCredentials c;
  if (auto user = env.Lookup("VEK_REGISTRY_USERNAME"); user && !user->empty()) c.Username = *user;
  c.Password = env.Get("VEK_REGISTRY_PASSWORD");
  return c;
}

std::string Base64URL(std::string_view data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string RegistryCredentials::AuthHeader() const {
  nlohmann::ordered_json j = {{"username", Username}, {"password", Password}};
  return Base64URL(DumpJSON(j));
}

ProgressBar::ProgressBar(std::ostream& out, int max, bool colored, bool terminal)
    : out_(out), max_(max < 1 ? 1 : max), colored_(colored), terminal_(terminal) {
  draw(false);
}

void ProgressBar::Add(int n) {
  current_ = std::min(max_, current_ + n);
  draw(false);
}

void ProgressBar::Finish() {
  current_ = max_;
  draw(true);
}

void ProgressBar::draw(bool final) {
  constexpr int kWidth = 50;
  int filled = current_ * kWidth / max_;
  std::string bar;
  auto green = [&](const char* s) { return colored_ ? std::string("\x1b[32m") + s + "\x1b[0m" : std::string(s); };
  for (int i = 0; i < filled; ++i) bar += (i == filled - 1 && filled < kWidth) ? green(">") : green("=");
  bar += std::string(static_cast<std::size_t>(kWidth - filled), ' ');
  std::string line =
      fmt::format(" Downloading images... {:3}% [{}] ({}/{})", current_ * 100 / max_, bar, current_, max_);
  auto now = std::chrono::steady_clock::now();
  if (terminal_) {
    bool due = last_.empty() || now - lastDraw_ >= std::chrono::milliseconds(250);
    if (!final && (line == last_ || !due)) return;
    out_ << '\r' << line << (final ? "\n" : "");
  } else {
    if (line == last_) return;
    out_ << line << '\n';
  }
  last_ = std::move(line);
  lastDraw_ = now;
  out_.flush();
}

std::expected<void, base::Error> PullImagesLocally(const std::vector<std::string>& images,
                                                   std::shared_ptr<EngineAPI> client, const PullOptions& options) {
  // Without a tag the engine would pull every tag of the repository.
  for (const auto& reference : images)
    if (splitReference(reference).second.empty())
      return std::unexpected(base::Error(fmt::format("image reference {} has no tag; nothing was pulled", reference)));
  auto local = GetImageList(std::nullopt, *client);
  if (!local) return std::unexpected(local.error());

  auto shared = std::make_shared<Shared>();
  std::string auth = options.Credentials.AuthHeader();
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(pull, shared, client, auth);
  int queued = 0;
  for (const auto& reference : images) {
    if (local->contains(reference)) continue;
    {
      std::lock_guard lock(shared->mu);
      ++shared->pending;
    }
    shared->queue.Push(reference);
    ++queued;
  }
  ProgressBar bar(*options.Out, queued, options.Colored, options.Terminal);
  // Ends what is left running: the queue and channel close, blocked workers wake and stop.
  auto finish = [&](bool early) {
    {
      std::lock_guard lock(shared->mu);
      shared->abandoned = true;
      shared->cv.notify_all();
    }
    shared->queue.Close();
    shared->messages.Close();
    // Workers still inside a pull are left to end on their own; they hold what they use.
    for (auto& w : workers) early ? w.detach() : w.join();
  };
  if (queued == 0) {
    bar.Finish();
    finish(false);
    return {};
  }
  std::thread closer([shared] {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->pending == 0 || shared->abandoned; });
    lock.unlock();
    shared->queue.Close();
    shared->messages.Close();
  });
  closer.detach();

  while (auto message = shared->messages.Pop()) {
    if (message->status.find("Digest: ") != std::string::npos) {
      base::LogDebug("Image {} was downloaded", message->status);
      bar.Add(1);
    }
    std::optional<base::Error> failure;
    if (message->errorDetail) {
      auto [code, text] = *message->errorDetail;
      failure = base::Error(code == 401 || refusedLogin(text) ? "authentication is required" : text);
    } else if (!message->error.empty()) {
      failure = base::Error(refusedLogin(message->error) ? "authentication is required" : message->error);
    }
    if (failure) {
      *options.Out << '\n';
      finish(true);
      return std::unexpected(*failure);
    }
  }
  bar.Finish();
  finish(false);
  return {};
}

}  // namespace vek::runtime
