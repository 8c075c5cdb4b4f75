/*
 * Turns an installation's stored values into files for the operator: values.yaml, and in installer
 * mode .env and docker-compose.yaml before it. InitExport has to come before Run, because it fills
 * the Values that are rendered, replaced by the rendered ones and then written out.
 */
#include "vek/actions/export.hpp"

#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"

namespace vek::actions {

void Export::InitExport(const deploy::Values& values) { Values = StoredValues(installer, values); }

std::expected<void, base::Error> Export::Run(std::ostream& out) {
  return exportTemplate(installer.ProcessEnv.Lookup("VEK_INSTALLER_MODE").has_value(), out);
}

std::expected<void, base::Error> Export::exportTemplate(bool all, std::ostream& out) {
  // Rendering takes place in either mode, because it may adjust the values that end up in
  // values.yaml.
  auto rendered = renderDeployment(installer, Values, RenderInputs{false, installer.Cache->Get().DNSIP}, out);
  // The values as rendered, adjusted for the station, are the ones exported.
  if (rendered) Values = rendered->Values;
  // Every file exported holds secrets: a folder made here is the owner's alone.
  if (!base::FolderOrFileExists(OutputFolder))
    if (auto made = base::CreateFolder(OutputFolder, 0700); !made) return made;
  if (all) {
    // Checked before the first save, so a failed rendering in installer mode leaves no file
    // written.
    if (!rendered) return std::unexpected(rendered.error());
    if (auto saved = base::SaveFile(".env", rendered->Env, OutputFolder); !saved) return saved;
    if (auto saved = base::SaveFile("docker-compose.yaml", rendered->Compose, OutputFolder); !saved) return saved;
  }
  auto values = getValuesAsString();
  if (!values) base::LogError("{}", values.error().Text());
  return base::SaveFile("values.yaml", values.value_or(""), OutputFolder);
}

std::expected<std::string, base::Error> Export::getValuesAsString() const {
  auto text = deploy::ToYAML(Values);
  if (!text) return std::unexpected(base::Error::Wrap("parsing file error", text.error()));
  return text;
}

}  // namespace vek::actions
