// The simulated world: what the runner and the end-to-end tests build.
#pragma once

namespace sim {

const char* DefaultWorldName();

}  // namespace sim
