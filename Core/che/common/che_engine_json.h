// The engine's texts use the service's one JSON writer.
#pragma once

#include "Core/shared-utils/json_writer.h"

namespace Korvalis::CHE {

using JsonWriter = korvalis::util::JsonWriter;

}  // namespace Korvalis::CHE
