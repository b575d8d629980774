// The configuration store behind NdisOpenConfigurationEx / NdisReadConfiguration
// / NdisWriteConfiguration (one key per miniport adapter handle) and behind
// ZwOpenKey / ZwQueryValueKey (keys by absolute path).  Tests, the runner and
// the world file fill it; what the driver writes lands here and can be read
// back.  Keywords, value names and key paths compare case-insensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/ndis_config.h"

namespace ossim {

struct ConfigValue {
    enum class Kind { Integer, String } kind = Kind::Integer;
    uint32_t integer = 0;
    std::u16string text;
};

// ---- adapter keys ----------------------------------------------------------------
void ConfigSetInteger(NDIS_HANDLE adapter, const std::string& keyword, uint32_t value);
// Stored as REG_SZ text (UTF-8 in, UTF-16 kept).
void ConfigSetString(NDIS_HANDLE adapter, const std::string& keyword, const std::string& value);
void ConfigSetString16(NDIS_HANDLE adapter, const std::string& keyword, const std::u16string& value);
void ConfigRemove(NDIS_HANDLE adapter, const std::string& keyword);
void ConfigClear(NDIS_HANDLE adapter);
std::optional<ConfigValue> ConfigGet(NDIS_HANDLE adapter, const std::string& keyword);
// The text of a string value (UTF-16 narrowed), or empty when absent or numeric.
std::string ConfigGetString(NDIS_HANDLE adapter, const std::string& keyword);
// The next NdisOpenConfigurationEx for `adapter` fails with `status`; with
// status 0 it succeeds with a NULL handle.  Once only.
void ConfigFailNextOpen(NDIS_HANDLE adapter, NDIS_STATUS status);
// Opens of `adapter` that an armed ConfigFailNextOpen failed.
int ConfigOpenFaultsFired(NDIS_HANDLE adapter);
// Configuration handles still open (each must be closed).
int ConfigOpenHandles();
// Keywords read through NdisReadConfiguration since the last ConfigClear.
int ConfigReadCount(NDIS_HANDLE adapter);

// ---- keys by absolute path ---------------------------------------------------------
void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value);
void RegistrySetBinary(const std::string& keyPath, const std::string& valueName, const std::vector<uint8_t>& data);
void RegistryRemoveKey(const std::string& keyPath);
// Key handles still open.
int RegistryOpenHandles();

// Empties every store (adapter keys, path keys, pending open faults).
void ConfigResetAll();

}  // namespace ossim
