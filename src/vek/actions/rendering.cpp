#include "vek/actions/rendering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "vek/actions/deployer.hpp"
#include "vek/actions/station_values.hpp"
#include "vek/actions/swarm_stack.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/compose_document.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/template.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/compose.hpp"

namespace vek::actions {

namespace {

std::expected<Rendered, base::Error> renderApplication(Installer& installer, deploy::Application& app,
                                                       const RenderInputs& inputs, std::ostream& out) {
  const auto& general = *installer.Configuration->General;
  const state::Cache record = inputs.Record ? *inputs.Record : installer.Cache->Get();
  app.Values = ModifyDefaultValues(std::move(app.Values), installer.Host, record, general.AppPath, inputs.Public);

  std::string compose = app.LoadCompose().value_or(app.Compose);
  // The krb5 copies of an earlier `update kerberos` stay mounted on every later rendering.
  const std::string krb5File = general.AppPath + "/krb5.conf", krb5Folder = general.AppPath + "/krb5.conf.d";
  if (inputs.Kerberos || base::FolderOrFileExists(krb5File)) {
    auto withFile = deploy::AddKerberos(app.Values, compose, krb5File);
    if (!withFile) base::LogError("{}", withFile.error().Text());
    compose = withFile.value_or("");
  }
  if (inputs.Kerberos || base::FolderOrFileExists(krb5Folder)) {
    auto withFolder = deploy::AddKerberosFolder(app.Values, compose, krb5Folder);
    if (!withFolder) base::LogError("{}", withFolder.error().Text());
    compose = withFolder.value_or("");
  }
  const std::string network = installer.Configuration->NetworkName();
  bool envPublic = inputs.Public || (installer.Environmnet && installer.Environmnet->Public);
  auto modified = deploy::ModifyCompose(app.Values, compose, inputs.DNSIP, network, envPublic);
  if (!modified) base::LogError("{}", modified.error().Text());
  app.Compose = modified.value_or("");

  auto env = RenderEnvFile(app, out);
  if (!env) return std::unexpected(env.error());
  return Rendered{*env, app.Compose, app.Values};
}

}  // namespace

std::expected<Rendered, base::Error> renderDeployment(Installer& installer, const deploy::Values& values,
                                                      const RenderInputs& inputs, std::ostream& out) {
  deploy::Application app = *installer.Application;
  app.Values = values;
  return renderApplication(installer, app, inputs, out);
}

std::expected<std::string, base::Error> RenderEnvFile(const deploy::Application& app, std::ostream& out) {
  deploy::Engine engine = deploy::NewTemplareEngine("env");
  engine.AddTemplate(app.Env);
  engine.AddValues(app.Values);
  // Must be set before Convert, which does the rendering.
  engine.QuoteForEnvFile = true;
  if (auto converted = engine.Convert(out); !converted) return std::unexpected(converted.error());
  return engine.GetFinalTemplate();
}

std::expected<deploy::Values, base::Error> prepareTemplate(Installer& installer, const deploy::Values& values,
                                                           const RenderInputs& inputs, std::ostream& out) {
  // A .env that cannot be rendered whole is never written: compose would run on what it holds.
  auto rendered = renderDeployment(installer, values, inputs, out);
  if (!rendered) return std::unexpected(rendered.error());
  // Compose gives every replica of a service the same environment: on one engine each webdriver
  // replica names the first one's browser proxy. On a swarm each names its own task.
  if (installer.Deploy->RunsComposeContainers())
    if (const auto& replicas = deploy::Lookup(values, "webdriver.replicas");
        replicas.is_number() && replicas.get<double>() > 1) {
      std::string notice = fmt::format(
          "On one engine the {} webdriver replicas all reach their browsers through the proxy of the first "
          "(vek-webdriver-1): more than one has its own only on a swarm (--engine swarm)",
          replicas.dump());
      base::LogWarning("{}", notice);
      out << notice << "\n";
    }
  std::string folder = inputs.Folder.empty() ? installer.Configuration->General->AppPath : inputs.Folder;
  // Both are rendered again before every compose run and removed after a successful one.
  constexpr auto kTransient = base::Durability::Transient;
  if (auto saved = base::SaveFile(".env", rendered->Env, folder, kTransient); !saved)
    return std::unexpected(saved.error());
  if (auto saved = base::SaveFile("docker-compose.yaml", rendered->Compose, folder, kTransient); !saved)
    return std::unexpected(saved.error());
  if (auto saved =
          base::SaveFile("browsers.json", installer.Application->Browsers->GetString(), folder + "/seleniumProxy");
      !saved)
    return std::unexpected(saved.error());
  return std::move(rendered->Values);
}

std::expected<void, base::Error> composeWithTimeLimit(const Installer& installer,
                                                      const std::vector<std::string>& args) {
  base::LogDebug("Starting command: docker {}", fmt::join(args, " "));
  // General and Docker must be set in the configuration, as neither is checked here.
  auto ran = runtime::RunCompose(args, installer.Configuration->General->AppPath,
                                 installer.Configuration->Docker->ComposeCommandTimeout, installer.ProcessEnv);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<deploy::Values, base::Error> RenderAndStart(Installer& installer, const deploy::Values& values,
                                                          const RenderInputs& inputs, std::ostream& out) {
  base::LogDebug("Starting preparing template ...");
  auto rendered = prepareTemplate(installer, values, inputs, out);
  if (!rendered) return std::unexpected(rendered.error());
  auto builder = runtime::NewBuilder();
  if (inputs.Public)
    builder.SetPublicProfile();
  else
    builder.SetVAVEProfile();
  base::LogDebug("{} profile was set to builder.", inputs.Public ? "Public" : "VAVE");
  if (auto started = installer.Deploy->Start(installer, *rendered, builder); !started)
    return std::unexpected(started.error());
  return rendered;
}

void clear(const Installer& installer) {
  const std::string& app = installer.Configuration->General->AppPath;
  // The result of unlink is dropped, so a file that was not written, such as the stack file on one
  // engine, does not stop the others from being removed.
  for (const char* name : {".env", "docker-compose.yaml", kStackFile}) ::unlink((app + "/" + name).c_str());
}

deploy::Values StoredValues(Installer& installer, const deploy::Values& given) {
  auto stored = installer.Cache->Get().GetValues();
  const deploy::Values& base = stored && !stored->is_null() ? *stored : installer.Application->Values;
  return deploy::CoalesceValues(base, given).value_or(given);
}

}  // namespace vek::actions
