#include "vek/cmd/print_error.hpp"

#include <vector>

namespace vek::cmd {

void printError(terminal::UI& ui, const base::Error& error) {
  auto [key, args] = base::CustomError(error);
  std::vector<terminal::Value> values(args.begin(), args.end());
  values.emplace_back(terminal::WithErrorStyle());
  ui.Output(key, std::move(values));
  // A catalogue message with the particulars of this case below it.
  if (error.As<base::InstallerError>() && error.Cause()) ui.Output(error.Cause()->Text(), terminal::WithErrorStyle());
}

}  // namespace vek::cmd
