#pragma once
// Containers the installer creates itself rather than through compose (the DNS resolver of a
// public checkpoint), and the conversion into the engine's container settings.

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::runtime {

struct NetworkOptions {
  std::string NetworkID;
  std::string Name;  // the network's name, which the container's endpoint is keyed by
};

// A container the installer creates itself: what the converter needs to make its settings.
class Component {
 public:
  virtual ~Component() = default;
  // The container's name on the engine.
  virtual std::string GetContainerName() const = 0;
  // The container's environment variables by name.
  virtual std::map<std::string, std::string> GetEnv() const = 0;
  // The image reference "registry/name:tag"; "" when the values gave no image.
  virtual std::string GetImage() const = 0;
  // The network the container joins; the caller fills the id before Create.
  virtual NetworkOptions& GetNetwotkOptions() = 0;  // spelled so
  // The container's TCP ports to expose, as numbers in text.
  virtual std::vector<std::string> GetPorts() const = 0;
  // The engine's restart policy name ("always", ...); "" for none.
  virtual std::string GetRestartPolicy() const = 0;
  // Fills the component from its values section: a field of the wrong kind is skipped, a
  // section that is not a table fills nothing. An error is for a section the component
  // cannot take at all (the resolver takes any).
  virtual std::expected<void, base::Error> ParseFromValues(const deploy::Values& values) = 0;
  // The registry the image is pulled from (the values' global.registry).
  virtual void SetRegistry(const std::string& registry) = 0;
};

struct Image {
  std::string Name;
  std::string Tag;
};

struct Service {
  std::string Port;
};

// The recursive DNS resolver.
class PDNS : public Component {
 public:
  std::string Name = "pdns-recursor";
  std::string Registry;
  std::string RestartPolicy;
  std::vector<std::string> Profiles;
  std::shared_ptr<runtime::Image> Images;
  std::map<std::string, std::string> EnvVars;
  std::map<std::string, std::string> Labels;
  std::shared_ptr<runtime::Service> Service;
  NetworkOptions Network;

  std::string GetContainerName() const override { return Name; }
  std::map<std::string, std::string> GetEnv() const override { return EnvVars; }
  // registry/name:tag; "" without an image.
  std::string GetImage() const override;
  NetworkOptions& GetNetwotkOptions() override { return Network; }
  // [service.port]; empty without a service.
  std::vector<std::string> GetPorts() const override;
  std::string GetRestartPolicy() const override { return RestartPolicy; }
  // Fills the fields from the values subtree (keys without regard to case); a field of the
  // wrong kind is skipped.
  std::expected<void, base::Error> ParseFromValues(const deploy::Values& values) override;
  void SetRegistry(const std::string& registry) override { Registry = registry; }
};

// The components of the values by their values key.
struct Containers {
  std::map<std::string, std::shared_ptr<Component>> List;
  std::shared_ptr<Component> Get(const std::string& key) const;
};

// A PDNS for the values' `pdns` section (with `global.registry`); other keys give none.
Containers Parse(const deploy::Values& values);

// The engine's settings for a container.
struct ContainerConfig {
  nlohmann::json Value = nlohmann::json::object();
};
struct HostConfig {
  nlohmann::json Value = nlohmann::json::object();
};

class Converter {
 public:
  virtual ~Converter() = default;
  virtual void Convert(Component& component, ContainerConfig& target) const = 0;
  virtual void Convert(Component& component, HostConfig& target) const = 0;
};

class DockerConverter : public Converter {
 public:
  void Convert(Component& component, ContainerConfig& target) const override;
  void Convert(Component& component, HostConfig& target) const override;
};

}  // namespace vek::runtime
