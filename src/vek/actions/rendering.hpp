#pragma once
// Rendering the deployment files, the same for every action: adjust the values for the
// station, post-process the compose document, render .env, write the files; and removing
// them again after a successful compose run.

#include <expected>
#include <ostream>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/runtime/compose.hpp"

namespace vek::actions {

// Where the actions differ.
struct RenderInputs {
  bool Public = false;    // the public flag of the value adjustment
  std::string DNSIP;      // the resolver address handed to the compose post-processing
  bool Kerberos = false;  // add the krb5 mounts before the post-processing
  std::string Folder;     // where the files go; empty: the application folder
  // The cache record the station's values come from, as the command will have it (a plan's);
  // null: the cache as it is.
  const state::Cache* Record = nullptr;
};

// The rendered deployment: the .env text and the compose document.
struct Rendered {
  std::string Env;
  std::string Compose;
  deploy::Values Values;  // the values as rendered: adjusted for the station (its agents, its proxy)
};

// The bundle's templates with `values` (on a copy of the application: the defaults in use stay
// as they are), adjusted for the station, the compose template
// post-processed (with the Kerberos mounts when asked) and .env rendered. A template error (a
// value that holds a control character, named by its key) is printed on `out` and returned;
// post-processing errors are logged.
std::expected<Rendered, base::Error> renderDeployment(Installer& installer, const deploy::Values& values,
                                                      const RenderInputs& inputs, std::ostream& out);

// The .env file of the bundle's template and values (quoted for an env file). A template error
// is printed on `out` and returned.
std::expected<std::string, base::Error> RenderEnvFile(const deploy::Application& app, std::ostream& out);

// Renders, then writes .env (0600), docker-compose.yaml and seleniumProxy/browsers.json. A
// template error is printed on `out` and returned before anything is written; post-processing
// errors are logged; a file that cannot be written is the error, since compose would run on a
// stale one.
// Returns the values as rendered (Rendered::Values).
std::expected<deploy::Values, base::Error> prepareTemplate(Installer& installer, const deploy::Values& values,
                                                           const RenderInputs& inputs, std::ostream& out);
// Runs `docker <args>` (compose) in the application folder within the configured time limit,
// logging the command line first.
std::expected<void, base::Error> composeWithTimeLimit(const Installer& installer, const std::vector<std::string>& args);
// The step every command that starts the checkpoint takes: prepareTemplate, then the
// deployer's start (`docker compose up` on one engine, `docker stack deploy` on a swarm) with
// the profile of `inputs` (public, or the station's). The rendered files stay for the caller to
// clear. Returns the values as rendered, which are what the cache keeps of a deployment.
std::expected<deploy::Values, base::Error> RenderAndStart(Installer& installer, const deploy::Values& values,
                                                          const RenderInputs& inputs, std::ostream& out);
// Removes .env, docker-compose.yaml and the stack file from the application folder; failures are ignored.
void clear(const Installer& installer);

// The values an installed checkpoint is deployed again with: the stored tree (the built-in
// defaults when none is stored) with the operator's `given` laid over it.
deploy::Values StoredValues(Installer& installer, const deploy::Values& given);

}  // namespace vek::actions
