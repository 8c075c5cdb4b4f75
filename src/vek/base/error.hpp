#pragma once
// Errors are values. `Error` is one of: a plain text, an InstallerError (a message key the
// operator reads in their language), a ComandError (a status with a machine-readable reason)
// or a DockerError (an external command's failure with its output), with an optional cause.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vek/base/arg.hpp"

namespace vek::base {

class Error;

// The failure the operator is meant to read: a catalogue key and its arguments.
struct InstallerError {
  std::string Name;         // English description, for developers only
  std::string Placeholder;  // the message key
  std::vector<Arg> Args;

  // The key; what `Error::Text` returns for this kind.
  const std::string& Error() const { return Placeholder; }
  const std::vector<Arg>& GetArgs() const { return Args; }

  // The key with the error's arguments followed by `extra` (typically a style option);
  // the error's own arguments are not changed. `V` is the caller's value type.
  template <class V = Arg, class... Extra>
  std::pair<std::string, std::vector<V>> ErrorWithArgs(Extra&&... extra) const {
    std::vector<V> values(Args.begin(), Args.end());
    (values.emplace_back(std::forward<Extra>(extra)), ...);
    return {Placeholder, std::move(values)};
  }
};

template <class... A>
InstallerError NewInstallerError(std::string name, std::string placeholder, A&&... args) {
  return InstallerError{std::move(name), std::move(placeholder), {Arg(std::forward<A>(args))...}};
}

// A status as the service's API speaks it; JSON keys "status", "message", "reason".
struct Status {
  std::string Status;
  std::string Message;
  std::string Reason;
  bool operator==(const struct Status&) const = default;
};

// A status-style failure whose Reason callers branch on.
struct ComandError {
  struct Status ErrStatus;
  const std::string& Error() const { return ErrStatus.Message; }
  struct Status Status() const {
    return ErrStatus;
  }
};

ComandError NewProxyEnvNotFound(const std::string& resource, const std::string& message);
ComandError NewProxyEnvFound(const std::string& resource, const std::string& message);
ComandError NewCanNotCreateFolder(const std::string& resource, const std::string& message);
ComandError NewGenericError(const std::string& resource, const std::string& message);

// An external command that failed: its combined output beside the runner's cause.
struct DockerError {
  std::string StdOut;
  std::shared_ptr<const Error> StdErr;  // never null
};

DockerError NewDockerError(std::string output, Error cause);

namespace v1 {
// A status as the service's API reports it, with its HTTP code.
struct Status {
  std::string Status;   // "status", left out when empty
  std::string Message;  // "message", left out when empty
  std::string Reason;   // "reason", left out when empty
  std::int32_t Code = 0;
};
}  // namespace v1

// An error that carries the service's status (the APIStatus errors).
struct StatusError {
  v1::Status ErrStatus;
  const std::string& Error() const { return ErrStatus.Message; }
  v1::Status Status() const { return ErrStatus; }
};

class Error {
 public:
  using Kind = std::variant<std::string, InstallerError, ComandError, DockerError, StatusError>;

  Error(std::string text) : kind_(std::move(text)) {}
  Error(const char* text) : kind_(std::string(text)) {}
  Error(InstallerError e) : kind_(std::move(e)) {}
  Error(ComandError e) : kind_(std::move(e)) {}
  Error(DockerError e) : kind_(std::move(e)) {}
  Error(StatusError e) : kind_(std::move(e)) {}

  // "context: cause" that keeps `cause` reachable along the chain.
  static Error Wrap(const std::string& context, Error cause);
  // An error of any kind with `cause` as the next link of its chain.
  Error WithCause(Error cause) &&;

  // The error's text: the key of an InstallerError, the message of a ComandError,
  // "Error message: <cause>, Output: <output>" for a DockerError.
  std::string Text() const;

  const Kind& Get() const { return kind_; }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&kind_);
  }
  const Error* Cause() const { return cause_.get(); }

 private:
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

// An error the operator is shown by its message key `key`; `text` is its name in the log.
inline Error Keyed(const char* text, const char* key) { return NewInstallerError(text, key); }

// The reason of the first ComandError along the chain of `error`, or "" when none.
std::string reasonAndError(const Error* error);

// The pair the UI prints for an error: key and arguments of an InstallerError,
// otherwise the error's text with no arguments.
std::pair<std::string, std::vector<Arg>> CustomError(const Error& error);

}  // namespace vek::base
