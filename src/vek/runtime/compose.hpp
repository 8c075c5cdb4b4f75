#pragma once
// `docker compose` as the installer runs it: arguments as a list, in the application folder,
// output captured, optionally within a time limit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::runtime {

// The compose profile of the checkpoint's services: "public" for a public checkpoint, "vave"
// for a station's.
inline const char* ProfileFor(bool isPublic) { return isPublic ? "public" : "vave"; }

class Builder {
 public:
  Builder& SetPublicProfile() {
    profiles_.push_back(ProfileFor(true));
    return *this;
  }
  Builder& SetVAVEProfile() {
    profiles_.push_back(ProfileFor(false));
    return *this;
  }
  // "compose", a "--profile" pair per profile, "up", "-d".
  std::vector<std::string> Build() const;
  const std::vector<std::string>& Profiles() const { return profiles_; }

 private:
  std::vector<std::string> profiles_;
};

inline Builder NewBuilder() { return Builder(); }

// What compose and the docker client are given of the installer's environment: PATH, HOME,
// USER, LANG, LC_ALL, TMPDIR and the DOCKER_* variables that reach the engine. Nothing else:
// compose reads its COMPOSE_* settings and, before .env, every variable the files interpolate
// from the process environment, so any other would change what is deployed (REGISTRY=...,
// COMPOSE_PROJECT_NAME=..., a proxy password left in the shell).
base::Env ToolEnvironment(const base::Env& env);

// Runs `docker <args>` in `dir` with ToolEnvironment(env) (its PATH finds docker); with a
// time limit (a duration text such as "10m", parsed first) the child is killed when it
// passes. A failure is a DockerError with the output.
std::expected<std::string, base::Error> RunCompose(const std::vector<std::string>& args, const std::string& dir,
                                                   const std::optional<std::string>& timeout, const base::Env& env);

}  // namespace vek::runtime
