// The platform's firmware tables as the firmware-table query returns them:
// the simulated platform (sim/world) or a test puts raw tables here.
#pragma once

#include <cstdint>
#include <vector>

#include "os/firmware_table.h"

namespace ossim {

void FirmwareTableSet(uint32_t provider, uint32_t tableId, const std::vector<uint8_t>& bytes);
void FirmwareTableRemove(uint32_t provider, uint32_t tableId);
// Empties the store and makes AuxKlibInitialize succeed again.
void FirmwareTableResetAll();
// The next AuxKlibInitialize fails with `status` (once).
void FirmwareTableFailNextInit(NTSTATUS status);
// Successful AuxKlibInitialize calls since the last reset.
int FirmwareTableInitCount();

}  // namespace ossim
