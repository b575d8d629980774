// Fuzzes our WDI TLV parser (every message descriptor, with a generate and
// re-parse of what parsed) and the WDI dispatcher of a live adapter fed
// arbitrary OID requests (16-byte header + TLVs) through the simulated host.
#include <cstdint>
#include <cstring>

#include "os/wdi_caps.h"
#include "os/wdi_connect.h"
#include "os/wdi_keys.h"
#include "os/wdi_scan.h"
#include <vector>

#include "ossim/control.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"

namespace {

const WDI_TLV_MESSAGE* const kMessages[] = {
    &g_WdiMsgAbortTask,           &g_WdiMsgTaskCreatePort,      &g_WdiMsgTaskDeletePort,
    &g_WdiMsgTaskDot11Reset,      &g_WdiMsgTaskChangeOperationMode, &g_WdiMsgTaskSetRadioState,
    &g_WdiMsgTaskDisconnect,      &g_WdiMsgNextDialogTokenReply, &g_WdiMsgIndicationCreatePortComplete,
    &g_WdiMsgIndicationRadioStatus, &g_WdiMsgSetReceivePacketFilter, &g_WdiMsgSetDefaultKeyId,
};

// The scan task's own parser: parse, generate what it parsed, parse again.
void FuzzScanParser(const uint8_t* data, size_t size) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> input(data, data + size);
    WDI_TASK_SCAN_PARAMETERS p{};
    if (WdiTlvParseTaskScan((ULONG)input.size(), input.data(), &ctx, &p) != NDIS_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(8192);
    ULONG n = WdiTlvGenerateTaskScan(&p, out.data(), (ULONG)out.size());
    WDI_TASK_SCAN_PARAMETERS q{};
    if (n == 0 || WdiTlvParseTaskScan(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
    if (q.ScanType != p.ScanType || q.IeLength != p.IeLength) __builtin_trap();
    WdiTlvCleanupTaskScan(&p);
    WdiTlvCleanupTaskScan(&q);
}

// The connect (and roam) task's parser: parse, generate what it parsed,
// parse again; the SSID and the preferred entries must come back.
void FuzzConnectParser(const uint8_t* data, size_t size) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> input(data, data + size);
    WDI_TASK_CONNECT_PARAMETERS p{};
    if (WdiTlvParseTaskConnect((ULONG)input.size(), input.data(), &ctx, &p) != NDIS_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(65536);
    ULONG n = WdiTlvGenerateTaskConnect(&p, out.data(), (ULONG)out.size());
    WDI_TASK_CONNECT_PARAMETERS q{};
    if (n == 0 || WdiTlvParseTaskConnect(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
    if (q.SsidLength != p.SsidLength || q.BssCount != p.BssCount ||
        std::memcmp(q.Ssid, p.Ssid, p.SsidLength) != 0)
        __builtin_trap();
    WdiTlvCleanupTaskConnect(&p);
    WdiTlvCleanupTaskConnect(&q);
}

// The capability reply (pointed-to lists, repeated containers, packed
// structs): parse, generate, parse and generate again; both generations
// must be the same bytes, and the cleanups free every list.
std::vector<uint8_t> GenerateCaps(const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS& caps) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    ULONG n = 0;
    WdiTlvGenerateGetAdapterCapabilities(&caps, &ctx, nullptr, 0, &n);
    std::vector<uint8_t> out(n);
    if (WdiTlvGenerateGetAdapterCapabilities(&caps, &ctx, out.data(), n, &n) != NDIS_STATUS_SUCCESS) __builtin_trap();
    return out;
}
void FuzzCapsParser(const uint8_t* data, size_t size) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> input(data, data + size);
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS a{};
    if (WdiTlvParseGetAdapterCapabilities((ULONG)input.size(), input.data(), &ctx, &a) != NDIS_STATUS_SUCCESS) return;
    std::vector<uint8_t> first = GenerateCaps(a);
    WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS b{};
    if (WdiTlvParseGetAdapterCapabilities((ULONG)first.size(), first.data(), &ctx, &b) != NDIS_STATUS_SUCCESS)
        __builtin_trap();
    if (GenerateCaps(b) != first) __builtin_trap();
    WdiTlvCleanupGetAdapterCapabilities(&a);
    WdiTlvCleanupGetAdapterCapabilities(&b);
}

// The cipher-key properties' parser: parse, generate, parse again; with key
// TLVs no longer than what a container keeps, the containers come back the same.
void FuzzKeysParser(const uint8_t* data, size_t size) {
    if (size < 1) return;
    bool add = (data[0] & 1) != 0;
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> input(data + 1, data + size);
    auto parse = add ? WdiTlvParseSetAddCipherKeys : WdiTlvParseSetDeleteCipherKeys;
    auto cleanup = add ? WdiTlvCleanupSetAddCipherKeys : WdiTlvCleanupSetDeleteCipherKeys;
    WDI_SET_CIPHER_KEYS_PARAMETERS p{};
    if (parse((ULONG)input.size(), input.data(), &ctx, &p) != NDIS_STATUS_SUCCESS) return;
    bool whole = true;
    for (ULONG i = 0; i < p.Count; ++i) {
        const WDI_SET_CIPHER_KEY_INFO& k = p.Keys[i];
        for (const WDI_KEY_BYTES* b : {&k.CcmpKey, &k.TkipKey, &k.TkipMic, &k.BipKey, &k.WepKey}) {
            whole = whole && b->Length <= WDI_KEY_MAX_BYTES;
        }
    }
    std::vector<uint8_t> out(WDI_KEYS_MAX_CONTAINERS * 512);
    ULONG n = add ? WdiTlvGenerateSetAddCipherKeys(p.Keys, p.Count, out.data(), (ULONG)out.size())
                  : WdiTlvGenerateSetDeleteCipherKeys(p.Keys, p.Count, out.data(), (ULONG)out.size());
    WDI_SET_CIPHER_KEYS_PARAMETERS q{};
    if (n == 0 || parse(n, out.data(), &ctx, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
    if (q.Count != p.Count) __builtin_trap();
    if (whole && add && std::memcmp(p.Keys, q.Keys, sizeof(WDI_SET_CIPHER_KEY_INFO) * p.Count) != 0) __builtin_trap();
    cleanup(&p);
    cleanup(&q);
}

void FuzzParser(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const WDI_TLV_MESSAGE* msg = kMessages[data[0] % (sizeof(kMessages) / sizeof(kMessages[0]))];
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    std::vector<uint8_t> record(msg->RecordSize + 1);
    // An exact-size copy, so any read past the input is caught.
    std::vector<uint8_t> input(data + 1, data + size);
    if (WdiTlvParseMessage(msg, (ULONG)input.size(), input.data(), &ctx, record.data()) != NDIS_STATUS_SUCCESS) return;
    ULONG needed = 0;
    WdiTlvGenerateMessage(msg, record.data(), &ctx, nullptr, 0, &needed);
    std::vector<uint8_t> out(needed);
    ULONG written = 0;
    if (WdiTlvGenerateMessage(msg, record.data(), &ctx, out.data(), needed, &written) != NDIS_STATUS_SUCCESS) __builtin_trap();
    std::vector<uint8_t> again(msg->RecordSize + 1);
    if (WdiTlvParseMessage(msg, written, out.data(), &ctx, again.data()) != NDIS_STATUS_SUCCESS) __builtin_trap();
    if (std::memcmp(record.data(), again.data(), msg->RecordSize) != 0) __builtin_trap();
}

sim::SimHost* Host() {
    static sim::SimHost* host = [] {
        // Open runs the whole bring-up, which needs the chip on the bus.
        static sim::Kq5210* chip = new sim::Kq5210(ossim::SlotResources());
        // No record of what the driver sends: each input frees what it
        // allocated, and libFuzzer's leak check stays on.
        chip->SetTxRecording(false);
        auto* h = new sim::SimHost();
        h->AttachDevice(chip->Slot());
        if (h->Load() != STATUS_SUCCESS || h->Allocate() != NDIS_STATUS_SUCCESS || h->Open() != NDIS_STATUS_SUCCESS)
            __builtin_trap();
        return h;
    }();
    return host;
}

// One request through the dispatcher: `options` holds entry (bit 0), NDIS
// port (bits 1-3), WDI port id (bits 4-6) and request type (bit 7).
void SendOne(ULONG oid, uint8_t options, const uint8_t* tlvData, size_t tlvSize) {
    sim::SimHost* host = Host();
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)host->AdapterContext();
    sim::RequestOptions o;
    o.direct = (options & 1) != 0;
    o.ndisPort = (options >> 1) & 7;
    o.wdiPortId = (USHORT)((options >> 4) & 7);
    o.type = (options & 0x80) ? NdisRequestQueryInformation : NdisRequestMethod;
    o.allowSecondTask = true;
    o.outputCapacity = 64;
    std::vector<uint8_t> tlvs(tlvData, tlvData + tlvSize);
    host->SendRaw(oid, tlvs, o);
    // Leave the adapter idle for the next input: let the work item finish
    // and abort a task left pending by a parse failure.
    WdiWaitQueuedTaskRuns(adapter);
    if (WdiIsTaskPending(adapter)) {
        host->Abort(adapter->Wdi.TaskCb.PendingOid, 0, 0);
        // Until the aborted task completed, the next input's properties
        // would all be refused as "task pending".
        for (int i = 0; i < 200 && WdiIsTaskPending(adapter); i++) {
            ossim::SleepFor100ns(10'000);
            WdiWaitQueuedTaskRuns(adapter);
        }
    }
    host->ForgetOutstandingTask();
    host->ClearIndications();
    ossim::ClearReports();
    ossim::ClearTrace();
}

void FuzzDispatcher(const uint8_t* data, size_t size) {
    if (size < 3) return;
    // Byte 0: which OID; byte 1: the request options; the rest: the TLVs
    // behind the header.
    ULONG oid;
    if (data[0] < WDI_TASK_TABLE_ROWS) {
        oid = WdiTaskTable[data[0]].Oid;
    } else if (data[0] < WDI_TASK_TABLE_ROWS + WDI_PROPERTY_TABLE_ROWS) {
        oid = WdiPropertyTable[data[0] - WDI_TASK_TABLE_ROWS].Oid;
    } else if (data[0] < 100) {
        oid = OID_WDI_ABORT_TASK;
    } else {
        oid = 0xE4400000u | data[0];
    }
    SendOne(oid, data[1], data + 2, size - 2);
}

// The same with the OID itself in bytes 0-3 (little-endian), so that a seed
// names its message whatever the order of the dispatcher's tables.
void FuzzDispatcherByOid(const uint8_t* data, size_t size) {
    if (size < 5) return;
    ULONG oid = (ULONG)data[0] | (ULONG)data[1] << 8 | (ULONG)data[2] << 16 | (ULONG)data[3] << 24;
    SendOne(oid, data[4], data + 5, size - 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 3) == 2) {
        FuzzScanParser(data + 1, size - 1);
    } else if ((data[0] & 7) == 4) {
        FuzzCapsParser(data + 1, size - 1);
    } else if ((data[0] & 15) == 8) {
        FuzzConnectParser(data + 1, size - 1);
    } else if ((data[0] & 31) == 16) {
        FuzzKeysParser(data + 1, size - 1);
    } else if (data[0] & 1) {
        FuzzDispatcher(data + 1, size - 1);
    } else if ((data[0] & 63) == 32) {
        FuzzDispatcherByOid(data + 1, size - 1);
    } else {
        FuzzParser(data + 1, size - 1);
    }
    return 0;
}
