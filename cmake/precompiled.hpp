// The heaviest library headers, which most sources include: precompiled once per target.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
