/*
 * Defines the static pointer through which FakeSend reaches the running fixture.
 */
#include "fwcmd/fw_fixture.h"

namespace fwtest {
FwCmdTest* FwCmdTest::current = nullptr;
}
