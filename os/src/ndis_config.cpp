// The configuration store: adapter keys for the NDIS configuration routines
// and path keys for ZwOpenKey / ZwQueryValueKey, plus the counted-string
// helpers.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_internal.h"
#include "os/kernel.h"
#include "os/ndis_config.h"
#include "ossim/config.h"

namespace {

// Serves driver configuration from one in-memory store: named values per adapter handle for the
// NDIS routines, and values under backslash paths for the Zw key routines. The ossim functions at
// the end fill, inspect and clear the store that the driver-facing calls use. Both sides bring
// names and paths to lowercase, so lookups ignore ASCII case. Handles are heap pointers that are
// also kept in a set, and a call checks the set before following one, so a closed or foreign
// handle is turned away. One mutex guards all of it; the counted-string helpers do not touch the
// store.
const ULONG kStringTag = KQ_POOL_TAG('R', 't', 'l', 'S');

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    return r;
}

// Gives one char per UTF-16 unit. Non-ASCII units become '?', so two names that differ only in
// such characters end up as the same key.
std::string Narrow(const WCHAR* p, size_t units) {
    std::string r;
    for (size_t i = 0; i < units; i++) r.push_back(p[i] < 0x80 ? (char)p[i] : '?');
    return r;
}

std::string Narrow(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return std::string();
    // Length counts bytes: 10 bytes are 5 characters. No terminator is needed.
    return Narrow(s->Buffer, s->Length / sizeof(WCHAR));
}

// Copies byte values without decoding UTF-8. The unsigned loop variable makes byte 0xE9 become
// 0x00E9 instead of a sign-extended 0xFFE9.
std::u16string Widen(const std::string& s) {
    std::u16string r;
    for (unsigned char c : s) r.push_back((char16_t)c);
    return r;
}

// One open configuration handle: the parameters it handed out live until close.
struct OpenConfig {
    NDIS_HANDLE adapter;
    // Held by pointer so that the addresses given to the driver stay put while the vector grows.
    std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> params;
    // Backing text for the StringData buffers in params.
    std::vector<std::unique_ptr<std::u16string>> texts;
};

struct PathValue {
    ULONG type;
    std::vector<uint8_t> data;
};

// Keeps the path, not a reference to the key, so a key removed while open is simply not found by
// the next query.
struct OpenKey {
    std::string path;
};

struct Store {
    std::mutex lock;
    std::map<NDIS_HANDLE, std::map<std::string, ossim::ConfigValue>> adapters;
    // One-shot: the next open for the adapter takes the entry out and returns its status.
    std::map<NDIS_HANDLE, NDIS_STATUS> failNextOpen;
    std::map<NDIS_HANDLE, int> openFaultsFired;
    std::map<NDIS_HANDLE, int> readCount;
    // Live handles. They serve both to validate what a caller passes in and to count what was not
    // closed.
    std::set<OpenConfig*> open;
    std::map<std::string, std::map<std::string, PathValue>> keys;
    std::set<OpenKey*> openKeys;
};

Store& S() {
    static Store* s = new Store();
    return *s;
}

// Parses an unsigned 32-bit number after optional spaces, and in hex mode after an optional 0x.
// Signs, trailing characters and text without digits fail, and `out` is written only on success.
// "0x1F" gives 31 in hex mode and fails at the 'x' in decimal.
bool ParseNumber(const std::u16string& text, bool hex, ULONG* out) {
    std::string t = Narrow(text.data(), text.size());
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') i++;
    if (hex && i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) i += 2;
    if (i >= t.size()) return false;
    uint64_t v = 0;
    for (; i < t.size(); i++) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * (hex ? 16 : 10) + (uint64_t)d;
        // Checked after each digit, so `v` stays below 2^32 before the next multiplication and the
        // 64-bit arithmetic cannot overflow.
        if (v > 0xFFFFFFFFull) return false;
    }
    *out = (ULONG)v;
    return true;
}

}  // namespace

namespace oscfg {
// False means the handle is not an open key of this store, and nothing has been touched.
bool CloseKeyHandle(HANDLE handle) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.openKeys.find((OpenKey*)handle);
    if (it == s.openKeys.end()) return false;
    delete *it;
    s.openKeys.erase(it);
    return true;
}
}  // namespace oscfg

// ---- counted strings -----------------------------------------------------------------

extern "C" void KQ_API RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (destination == nullptr) return;
    size_t n = 0;
    if (source != nullptr) {
        while (source[n] != 0) n++;
    }
    // Nothing is copied: the string points at the caller's text, which must outlive it.
    destination->Buffer = (PWSTR)source;
    destination->Length = (USHORT)(n * sizeof(WCHAR));
    // Counts the terminator, which Length leaves out: "eth" gives Length 6 and MaximumLength 8. A
    // null source gives zero for both.
    destination->MaximumLength = source != nullptr ? (USHORT)((n + 1) * sizeof(WCHAR)) : 0;
}

// Converts one unit to one char, with '?' for non-ASCII. When it allocates, the buffer comes from
// pool and goes back through RtlFreeAnsiString.
extern "C" NTSTATUS KQ_API RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                                        BOOLEAN allocateDestination) {
    if (destination == nullptr || source == nullptr) return STATUS_INVALID_PARAMETER;
    size_t units = source->Buffer != nullptr ? source->Length / sizeof(WCHAR) : 0;
    if (units + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
    if (allocateDestination) {
        destination->Buffer = (PCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, units + 1, kStringTag);
        if (destination->Buffer == nullptr) return STATUS_NO_MEMORY;
        destination->MaximumLength = (USHORT)(units + 1);
    } else if (destination->Buffer == nullptr || destination->MaximumLength < units + 1) {
        // The caller's buffer needs room for the terminator too: five characters take a
        // MaximumLength of at least 6.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < units; i++) {
        WCHAR c = source->Buffer[i];
        destination->Buffer[i] = (CHAR)(c < 0x80 ? c : '?');
    }
    destination->Buffer[units] = 0;
    // The terminator written above is not part of the length.
    destination->Length = (USHORT)units;
    return STATUS_SUCCESS;
}

// Frees with the tag the conversion allocated with. Clearing the buffer pointer makes a second
// call do nothing.
extern "C" void KQ_API RtlFreeAnsiString(PANSI_STRING string) {
    if (string == nullptr || string->Buffer == nullptr) return;
    ExFreePoolWithTag(string->Buffer, kStringTag);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

// Copies what fits and cuts off the rest without an error. A null or empty source leaves a
// zero-length string.
extern "C" void KQ_API RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (destination == nullptr) return;
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT n = std::min(source->Length, destination->MaximumLength);
    // Rounds down to whole characters: a MaximumLength of 7 lets 6 bytes through.
    n &= (USHORT)~1u;
    // memmove, so the two buffers may overlap.
    if (n > 0) std::memmove(destination->Buffer, source->Buffer, n);
    destination->Length = n;
    // Terminated only when there is room left; a completely filled destination has no terminator,
    // so readers must go by Length.
    if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

// ---- adapter configuration ---------------------------------------------------------------

extern "C" NDIS_STATUS KQ_API NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT configObject,
                                                      PNDIS_HANDLE configurationHandle) {
    if (configObject == nullptr || configurationHandle == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    *configurationHandle = nullptr;
    if (configObject->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        configObject->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        configObject->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // An armed failure is used up by this open, and the one after it works again.
    auto f = s.failNextOpen.find(configObject->NdisHandle);
    if (f != s.failNextOpen.end()) {
        NDIS_STATUS st = f->second;
        s.failNextOpen.erase(f);
        s.openFaultsFired[configObject->NdisHandle]++;
        return st;
    }
    OpenConfig* oc = new OpenConfig();
    oc->adapter = configObject->NdisHandle;
    // Being in this set is what makes the handle valid for the read, write and close calls.
    s.open.insert(oc);
    *configurationHandle = oc;
    return NDIS_STATUS_SUCCESS;
}

// Looks a keyword up and returns a parameter owned by the handle: the driver must not free it, and
// it is good only until NdisCloseConfiguration. The stored kind comes first, so an integer is
// returned as one whatever type was asked for, while text is parsed when an integer is wanted.
extern "C" void KQ_API NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameterValue,
                                             NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                                             NDIS_PARAMETER_TYPE parameterType) {
    if (status == nullptr) return;
    if (parameterValue != nullptr) *parameterValue = nullptr;
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    OpenConfig* oc = (OpenConfig*)configurationHandle;
    if (oc == nullptr || s.open.count(oc) == 0 || keyword == nullptr || parameterValue == nullptr) {
        *status = NDIS_STATUS_INVALID_PARAMETER;
        return;
    }
    // Counted before the lookup, so reads of missing keywords are included.
    s.readCount[oc->adapter]++;
    auto& values = s.adapters[oc->adapter];
    auto it = values.find(Lower(Narrow(keyword)));
    if (it == values.end()) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    const ossim::ConfigValue& v = it->second;
    auto p = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
    std::memset(p.get(), 0, sizeof(*p));
    if (v.kind == ossim::ConfigValue::Kind::Integer) {
        p->ParameterType = NdisParameterInteger;
        p->ParameterData.IntegerData = v.integer;
    } else if (parameterType == NdisParameterInteger || parameterType == NdisParameterHexInteger) {
        ULONG n = 0;
        // The requested type sets the base: the text "12" reads as 12 in decimal and 18 in hex.
        if (!ParseNumber(v.text, parameterType == NdisParameterHexInteger, &n)) {
            *status = NDIS_STATUS_FAILURE;
            return;
        }
        p->ParameterType = parameterType;
        p->ParameterData.IntegerData = n;
    } else {
        auto text = std::make_unique<std::u16string>(v.text);
        p->ParameterType = NdisParameterString;
        p->ParameterData.StringData.Buffer = (PWSTR)text->data();
        // Length is a 16-bit byte count, so it is capped at 0xFFFE, the largest even value, or
        // 32767 characters.
        p->ParameterData.StringData.Length = (USHORT)std::min<size_t>(text->size() * 2, 0xFFFE);
        p->ParameterData.StringData.MaximumLength = p->ParameterData.StringData.Length;
        // Moves only the owning pointer; the string object stays put, so the Buffer set above
        // remains valid.
        oc->texts.push_back(std::move(text));
    }
    *parameterValue = p.get();
    oc->params.push_back(std::move(p));
    *status = NDIS_STATUS_SUCCESS;
}

// Stores the value at once, where other handles on the same adapter and ConfigGet see it. Both
// integer types are kept as a plain integer, so the hex distinction is lost.
extern "C" void KQ_API NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configurationHandle,
                                              PNDIS_STRING keyword, PNDIS_CONFIGURATION_PARAMETER parameterValue) {
    if (status == nullptr) return;
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    OpenConfig* oc = (OpenConfig*)configurationHandle;
    if (oc == nullptr || s.open.count(oc) == 0 || keyword == nullptr || parameterValue == nullptr) {
        *status = NDIS_STATUS_INVALID_PARAMETER;
        return;
    }
    ossim::ConfigValue v;
    switch (parameterValue->ParameterType) {
        case NdisParameterInteger:
        case NdisParameterHexInteger:
            v.kind = ossim::ConfigValue::Kind::Integer;
            v.integer = parameterValue->ParameterData.IntegerData;
            break;
        case NdisParameterString: {
            const NDIS_STRING& t = parameterValue->ParameterData.StringData;
            v.kind = ossim::ConfigValue::Kind::String;
            // Copies the text, so the driver's buffer is free to go after the call. A null buffer
            // stores an empty string.
            if (t.Buffer != nullptr) v.text.assign(t.Buffer, t.Length / sizeof(WCHAR));
            break;
        }
        case NdisParameterMultiString:
        case NdisParameterBinary:
            *status = NDIS_STATUS_NOT_SUPPORTED;
            // Leaves before the store is touched, so an earlier value under this keyword survives.
            return;
    }
    s.adapters[oc->adapter][Lower(Narrow(keyword))] = v;
    *status = NDIS_STATUS_SUCCESS;
}

// Frees the handle with each parameter and text read through it. A handle that is not open,
// including one closed before, is ignored.
extern "C" void KQ_API NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    OpenConfig* oc = (OpenConfig*)configurationHandle;
    if (oc == nullptr || s.open.erase(oc) == 0) return;
    delete oc;
}

// ---- keys by path ------------------------------------------------------------------------

extern "C" NTSTATUS KQ_API ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
    if (keyHandle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *keyHandle = nullptr;
    std::string path = Lower(Narrow(attributes->ObjectName));
    // Only absolute paths, with a leading backslash, are accepted.
    if (path.empty() || path[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // A key comes into being when a first value is set under it; opening does not create one.
    if (s.keys.count(path) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    OpenKey* k = new OpenKey{path};
    s.openKeys.insert(k);
    *keyHandle = k;
    return STATUS_SUCCESS;
}

// Supports the usual two-step use: once the value is found, resultLength is set even if the buffer
// is missing or short, so the caller can allocate and ask again.
extern "C" NTSTATUS KQ_API ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                           KEY_VALUE_INFORMATION_CLASS informationClass, PVOID keyValueInformation,
                                           ULONG length, PULONG resultLength) {
    if (resultLength == nullptr || valueName == nullptr) return STATUS_INVALID_PARAMETER;
    if (informationClass != KeyValuePartialInformation) return STATUS_NOT_IMPLEMENTED;
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    OpenKey* k = (OpenKey*)keyHandle;
    if (k == nullptr || s.openKeys.count(k) == 0) return STATUS_INVALID_PARAMETER;
    auto key = s.keys.find(k->path);
    // The handle stays open when its key is removed, so the key has to be looked up for each
    // query.
    if (key == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto v = key->second.find(Lower(Narrow(valueName)));
    if (v == key->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The fixed part ends where Data begins, so a DWORD value needs this many bytes plus 4.
    const ULONG header = (ULONG)KQ_FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG need = header + (ULONG)v->second.data.size();
    *resultLength = need;
    if (keyValueInformation == nullptr || length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)keyValueInformation;
    info->TitleIndex = 0;
    info->Type = v->second.type;
    info->DataLength = (ULONG)v->second.data.size();
    // By now the type and the full data length are filled in; only the data itself is withheld
    // when the buffer is short.
    if (length < need) return STATUS_BUFFER_OVERFLOW;
    if (!v->second.data.empty()) std::memcpy(info->Data, v->second.data.data(), v->second.data.size());
    return STATUS_SUCCESS;
}

// ---- control -------------------------------------------------------------------------------

namespace ossim {

// Creates the adapter's entry on first use and replaces an earlier value of either kind.
void ConfigSetInteger(NDIS_HANDLE adapter, const std::string& keyword, uint32_t value) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    ConfigValue v;
    v.kind = ConfigValue::Kind::Integer;
    v.integer = value;
    s.adapters[adapter][Lower(keyword)] = v;
}

void ConfigSetString16(NDIS_HANDLE adapter, const std::string& keyword, const std::u16string& value) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    ConfigValue v;
    v.kind = ConfigValue::Kind::String;
    v.text = value;
    s.adapters[adapter][Lower(keyword)] = v;
}

void ConfigSetString(NDIS_HANDLE adapter, const std::string& keyword, const std::string& value) {
    ConfigSetString16(adapter, keyword, Widen(value));
}

void ConfigRemove(NDIS_HANDLE adapter, const std::string& keyword) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.adapters[adapter].erase(Lower(keyword));
}

// Configuration handles open on this adapter stay valid; they just find no values until new ones
// are set.
void ConfigClear(NDIS_HANDLE adapter) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.adapters.erase(adapter);
    s.failNextOpen.erase(adapter);
    s.openFaultsFired.erase(adapter);
    s.readCount.erase(adapter);
}

// Returns a copy, so the result can be used after the lock is gone and later changes do not reach
// it.
std::optional<ConfigValue> ConfigGet(NDIS_HANDLE adapter, const std::string& keyword) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto a = s.adapters.find(adapter);
    if (a == s.adapters.end()) return std::nullopt;
    auto it = a->second.find(Lower(keyword));
    if (it == a->second.end()) return std::nullopt;
    return it->second;
}

// Takes no lock itself, because ConfigGet already takes the non-recursive one. An integer value
// gives an empty string, just as a missing one does.
std::string ConfigGetString(NDIS_HANDLE adapter, const std::string& keyword) {
    auto v = ConfigGet(adapter, keyword);
    if (!v || v->kind != ConfigValue::Kind::String) return std::string();
    return Narrow(v->text.data(), v->text.size());
}

// Holds one pending failure per adapter; arming again before an open replaces the status.
void ConfigFailNextOpen(NDIS_HANDLE adapter, NDIS_STATUS status) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.failNextOpen[adapter] = status;
}

int ConfigOpenFaultsFired(NDIS_HANDLE adapter) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.openFaultsFired.find(adapter);
    return it == s.openFaultsFired.end() ? 0 : it->second;
}

int ConfigOpenHandles() {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return (int)s.open.size();
}

int ConfigReadCount(NDIS_HANDLE adapter) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.readCount.find(adapter);
    return it == s.readCount.end() ? 0 : it->second;
}

void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value) {
    std::vector<uint8_t> d(4);
    // Stored as four bytes in the host's byte order, the way a driver reads a DWORD back.
    std::memcpy(d.data(), &value, 4);
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.keys[Lower(keyPath)][Lower(valueName)] = PathValue{REG_DWORD, d};
}

void RegistrySetBinary(const std::string& keyPath, const std::string& valueName, const std::vector<uint8_t>& data) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.keys[Lower(keyPath)][Lower(valueName)] = PathValue{REG_BINARY, data};
}

// Handles on the key stay open and still count in RegistryOpenHandles until they are closed.
void RegistryRemoveKey(const std::string& keyPath) {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.keys.erase(Lower(keyPath));
}

int RegistryOpenHandles() {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return (int)s.openKeys.size();
}

// Clears values, armed faults and counters but leaves open handles of both kinds alone, so they
// can still be closed and the open counts stay true.
void ConfigResetAll() {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.adapters.clear();
    s.failNextOpen.clear();
    s.openFaultsFired.clear();
    s.readCount.clear();
    s.keys.clear();
}

}  // namespace ossim
