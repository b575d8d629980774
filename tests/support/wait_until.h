// Waiting on the machine's clock for a condition a test cannot be told of:
// polled in 1-ms steps of the virtual clock, never of wall time, so a loaded
// machine changes how long a wait takes, not what it sees.
#pragma once

#include <functional>

#include "ossim/control.h"

namespace kqtest {

// True once `done` holds; false when it still does not after `ms`
// milliseconds of the machine's clock.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms; i++) {
        if (done()) return true;
        ossim::SleepFor100ns(10000);
    }
    return done();
}

}  // namespace kqtest
