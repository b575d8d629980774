// The built-in simulated world (grows with the host, chip and air models).
#include "sim/world/SimWorld.h"

namespace sim {

const char* DefaultWorldName() { return "default"; }

}  // namespace sim
