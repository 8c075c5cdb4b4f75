#include "vek/runtime/puller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/runtime/pull_failure.hpp"
#include "vek/runtime/pull_progress.hpp"
#include "vek/terminal/progress_bar.hpp"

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
  std::optional<std::pair<std::string, base::Error>> failure;  // the image and why, once one failed
};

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
  // "name[:tag]@sha256:...": pulled by its digest, the engine's tag parameter taking it.
  if (auto at = reference.find('@'); at != std::string::npos) {
    std::string name = reference.substr(0, at);
    auto colon = name.rfind(':');
    if (colon != std::string::npos && name.find('/', colon) == std::string::npos) name = name.substr(0, colon);
    return {name, reference.substr(at + 1)};
  }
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

// Sleeps `delay`, or less when the pulls are abandoned meanwhile; whether to go on.
bool pause(Shared& s, std::chrono::milliseconds delay) {
  std::unique_lock lock(s.mu);
  return !s.cv.wait_for(lock, delay, [&] { return s.abandoned; });
}

// The first failure ends the pulls: it is kept for the caller, whose reading wakes on a message.
void fail(Shared& s, base::Error error, const std::string& reference) {
  {
    std::lock_guard lock(s.mu);
    if (!s.failure) s.failure = std::make_pair(reference, std::move(error));
  }
  Message wake;
  wake.image = reference;
  wake.error = "failed";
  s.messages.Push(std::move(wake));
  abandon(s);
}

void pull(std::shared_ptr<Shared> s, std::shared_ptr<EngineAPI> client, std::string auth, PullOptions options) {
  const int attempts = std::max(1, options.Attempts);
  std::mt19937 random(std::random_device{}());
  while (auto reference = s->queue.Pop()) {
    if (abandoned(*s)) return;
    auto [name, tag] = splitReference(*reference);
    // The engine keeps the layers that arrived, so another attempt fetches only the rest.
    for (int attempt = 1;; ++attempt) {
      base::LogDebug("Downloading image {} (attempt {} of {})", *reference, attempt, attempts);
      PullProgress progress;
      std::string failure;
      PullProgress::Deliver deliver = [&](Message m) {
        if (m.Failed()) {
          failure = m.errorDetail ? m.errorDetail->second : m.error;
          return false;
        }
        m.image = *reference;
        return s->messages.Push(std::move(m));
      };
      auto onData = [&](std::string_view chunk) { return progress.Feed(chunk, deliver); };
      auto r = client->Stream("POST", "/images/create", {{"fromImage", name}, {"tag", tag}},
                              {{"X-Registry-Auth", auth}}, onData, options.StallLimit);
      if (failure.empty() && r && r->Ok() && progress.Finish(deliver) && failure.empty()) break;
      if (failure.empty()) failure = r ? EngineError(*r).Text() : r.error().Text();
      if (abandoned(*s)) return;
      PullDiagnosis diagnosis = Diagnose(failure);
      if (!diagnosis.Retry || attempt == attempts) {
        base::LogError("pulling {} failed (attempt {} of {}): {}", *reference, attempt, attempts, failure);
        fail(*s, PullError(diagnosis, *reference, failure, attempt), *reference);
        return;
      }
      auto delay = PullBackoff(attempt + 1, diagnosis.Fault, std::uniform_real_distribution<double>(0, 1)(random),
                               options.BackoffBase);
      base::LogWarning("pulling {} failed (attempt {} of {}): {}; trying again in {} ms", *reference, attempt, attempts,
                       failure, delay.count());
      if (!pause(*s, delay)) return;
    }
    finishOne(*s);
  }
}

// Without a tag the engine would pull every tag of the repository: such a list pulls nothing.
std::expected<void, base::Error> checkTags(const std::vector<std::string>& images) {
  for (const auto& reference : images)
    if (splitReference(reference).second.empty())
      return std::unexpected(base::Error(fmt::format("image reference {} has no tag; nothing was pulled", reference)));
  return {};
}

// Queues every reference the engine does not have yet; how many were queued.
int enqueue(Shared& shared, const std::vector<std::string>& images, const std::map<std::string, std::string>& local) {
  int queued = 0;
  for (const auto& reference : images) {
    if (local.contains(reference)) continue;
    {
      std::lock_guard lock(shared.mu);
      ++shared.pending;
    }
    shared.queue.Push(reference);
    ++queued;
  }
  return queued;
}

// Closes the queue and the messages once every queued pull has finished (or all is abandoned),
// which ends the caller's reading.
void closeWhenDone(const std::shared_ptr<Shared>& shared) {
  std::thread([shared] {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->pending == 0 || shared->abandoned; });
    lock.unlock();
    shared->queue.Close();
    shared->messages.Close();
  }).detach();
}

// Ends what is left running: the queue and channel close, blocked workers wake and stop. On
// an early end the workers still inside a pull are left to end on their own; they hold what
// they use.
void endWorkers(Shared& shared, std::vector<std::thread>& workers, bool early) {
  {
    std::lock_guard lock(shared.mu);
    shared.abandoned = true;
    shared.cv.notify_all();
  }
  shared.queue.Close();
  shared.messages.Close();
  for (auto& w : workers) early ? w.detach() : w.join();
}

}  // namespace

RegistryCredentials RegistryCredentials::FromEnv(const base::Env& env) {
  RegistryCredentials c;
  if (auto user = env.Lookup("VEK_REGISTRY_USERNAME"); user && !user->empty()) c.Username = *user;
  c.Password = env.Get("VEK_REGISTRY_PASSWORD");
  return c;
}

RegistryCredentials RegistryCredentials::MirrorFromEnv(const base::Env& env) {
  RegistryCredentials c;
  c.Username = env.Lookup("VEK_MIRROR_USERNAME").value_or(FromEnv(env).Username);
  c.Password = env.Get("VEK_MIRROR_PASSWORD");
  return c;
}

std::string RegistryCredentials::AuthHeader() const {
  nlohmann::ordered_json j = {{"username", Username}, {"password", Password}};
  return base::Base64URL(DumpJSON(j));
}

std::expected<std::vector<std::string>, base::Error> MissingImages(const std::vector<std::string>& images,
                                                                   const EngineAPI& client) {
  auto local = GetImageList(std::nullopt, client);
  if (!local) return std::unexpected(local.error());
  std::vector<std::string> missing;
  for (const auto& reference : images)
    if (!local->contains(reference) && std::find(missing.begin(), missing.end(), reference) == missing.end())
      missing.push_back(reference);
  return missing;
}

std::expected<void, base::Error> PullImagesLocally(const std::vector<std::string>& images,
                                                   std::shared_ptr<EngineAPI> client, const PullOptions& options) {
  if (auto tagged = checkTags(images); !tagged) return tagged;
  auto local = GetImageList(std::nullopt, *client);
  if (!local) return std::unexpected(local.error());

  auto shared = std::make_shared<Shared>();
  std::string auth = options.Credentials.AuthHeader();
  std::vector<std::thread> workers;
  int count = std::clamp(options.Workers, 1, kMaxPullWorkers);
  for (int i = 0; i < count; ++i) workers.emplace_back(pull, shared, client, auth, options);
  int queued = enqueue(*shared, images, *local);
  if (queued == 0) {
    // No bar of one step that never moves: the images are all there.
    *options.Out << " The images are all on the engine already; nothing to pull\n";
    endWorkers(*shared, workers, false);
    return {};
  }
  terminal::ProgressBar bar(*options.Out, queued, options.Colored, options.Terminal);
  closeWhenDone(shared);

  while (auto message = shared->messages.Pop()) {
    if (message->status.find("Digest: ") != std::string::npos) {
      base::LogDebug("Image {} was downloaded", message->status);
      bar.Add(1);
    }
    if (message->Failed()) {
      std::optional<std::pair<std::string, base::Error>> failure;
      {
        std::lock_guard lock(shared->mu);
        failure = shared->failure;
      }
      if (!failure) continue;
      // The image is named on its own line below the bar; the error says why and what to do.
      *options.Out << "\nImage " << failure->first << " could not be pulled\n";
      endWorkers(*shared, workers, true);
      return std::unexpected(failure->second);
    }
  }
  bar.Finish();
  endWorkers(*shared, workers, false);
  return {};
}

}  // namespace vek::runtime
