/*
 * Builds the error kinds and reads them back as text, as a reason or as a message key with
 * arguments. Causes hang off an error as shared, immutable links, so copying an error shares its
 * chain instead of duplicating it.
 */
#include "vek/base/error.hpp"

#include <fmt/format.h>

namespace vek::base {
namespace {

ComandError failure(std::string message, std::string reason) {
  return ComandError{{"Failure", std::move(message), std::move(reason)}};
}

}  // namespace

// Defined here because arg.hpp only declares Error. Just the text is kept: an InstallerError
// passed this way loses its arguments.
Arg::Arg(const Error& error) : value_(error.Text()) {}

ComandError NewProxyEnvNotFound(const std::string& resource, const std::string& message) {
  return failure(fmt::format("{} not found: {}", resource, message), "ProxyEnvVarsNotFound");
}

ComandError NewProxyEnvFound(const std::string& resource, const std::string& message) {
  return failure(fmt::format("{} found: {}", resource, message), "ProxyEnvVarsFound");
}

ComandError NewCanNotCreateFolder(const std::string& resource, const std::string& message) {
  return failure(fmt::format("Can not create folder {}. Reason: {}", resource, message), "CanNotCreateFolder");
}

ComandError NewGenericError(const std::string& resource, const std::string& message) {
  return failure(fmt::format("Error occurred for resource {}. Reason: {}", resource, message), "GenericError");
}

DockerError NewDockerError(std::string output, Error cause) {
  return DockerError{std::move(output), std::make_shared<const Error>(std::move(cause))};
}

// The result is of the plain text kind whatever the cause was, so As finds the original kind only
// by following Cause.
Error Error::Wrap(const std::string& context, Error cause) {
  Error wrapped(context + ": " + cause.Text());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

// Replaces a cause set earlier and leaves the kind alone, so Text reads the same as before.
Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

std::string Error::Text() const {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const InstallerError& e) const { return e.Placeholder; }
    std::string operator()(const ComandError& e) const { return e.ErrStatus.Message; }
    std::string operator()(const StatusError& e) const { return e.ErrStatus.Message; }
    std::string operator()(const DockerError& e) const {
      return fmt::format("Error message: {}, Output: {}", e.StdErr ? e.StdErr->Text() : "", e.StdOut);
    }
  };
  return std::visit(Visitor{}, kind_);
}

// Goes from the outermost error inwards, and at a DockerError searches the chain behind StdErr
// before moving on to its own Cause. A null error gives the empty string.
std::string reasonAndError(const Error* error) {
  for (const Error* e = error; e != nullptr; e = e->Cause()) {
    // The first ComandError ends this walk even when its reason is empty; inside a DockerError's
    // chain, an empty result lets the outer walk continue.
    if (const auto* status = e->As<ComandError>()) return status->ErrStatus.Reason;
    // A DockerError's cause is part of its chain too.
    if (const auto* docker = e->As<DockerError>(); docker && docker->StdErr) {
      if (auto reason = reasonAndError(docker->StdErr.get()); !reason.empty()) return reason;
    }
  }
  return {};
}

// Looks at the outermost error only: an InstallerError with key "k" wrapped in the context "pull"
// comes back as the text "pull: k" without arguments.
std::pair<std::string, std::vector<Arg>> CustomError(const Error& error) {
  if (const auto* installer = error.As<InstallerError>()) return {installer->Placeholder, installer->Args};
  return {error.Text(), {}};
}

}  // namespace vek::base
