// The host's side of Wi-Fi Direct discovery (see HostP2p.h).
#include "sim/host/HostP2p.h"

#include <cstdio>

#include "os/kernel.h"
#include "os/wdi_ids.h"

namespace sim {

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the TLVs and WPS elements for Wi-Fi Direct discovery, sends the requests and decodes the
// devices found. RunDiscover sends a request encoded by DiscoverTlvs and can leave the waiting to
// FinishDiscover, which collects the scan entries; DecodeP2pDevice then turns an entry into a
// P2pDevice. Two byte orders meet here: WDI TLVs and P2P attribute lengths are little-endian,
// while WPS attributes are big-endian, so the Le and WPS helpers are not interchangeable.
void Le16(Bytes& b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Little-endian form for the driver's TLVs. P2pProbeRequestWps writes the same type big-endian and
// so cannot use this.
void DeviceType(Bytes& b, const P2pDeviceType& t) {
    Le16(b, t.category);
    b.insert(b.end(), t.oui.begin(), t.oui.end());
    Le16(b, t.subcategory);
}

uint16_t Be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// The attributes of every P2P element of `body`'s elements, joined.
Bytes P2pAttributes(const air::ElementWalk& walk, bool* found) {
    Bytes joined;
    *found = false;
    for (const air::ElementView& e : walk.elements) {
        if (e.id == 221 && e.data.size() >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A &&
            e.data[3] == 0x09) {
            *found = true;
            // Payloads are joined before parsing because an attribute may begin in one P2P element
            // and end in the next.
            joined.insert(joined.end(), e.data.begin() + 4, e.data.end());
        }
    }
    return joined;
}

// Each attribute is an id octet, a 16-bit little-endian length and the value. Parsing stops at the
// first length that runs past the end and keeps what was read before it. Values too short for
// their fields are skipped.
void ReadP2p(const Bytes& attrs, P2pDevice& d) {
    size_t at = 0;
    while (at + 3 <= attrs.size()) {
        uint8_t id = attrs[at];
        size_t len = attrs[at + 1] | (attrs[at + 2] << 8);
        if (at + 3 + len > attrs.size()) break;
        const uint8_t* v = attrs.data() + at + 3;
        switch (id) {
        case 2:   // P2P Capability
            if (len >= 2) {
                d.deviceCapability = v[0];
                d.groupCapability = v[1];
                // Bit 0 of the group capability marks a group owner.
                d.groupOwner = (v[1] & 1) != 0;
            }
            break;
        case 3:   // Device ID
            if (len >= 6) std::copy(v, v + 6, d.deviceAddress.b.begin());
            break;
        case 6:   // Listen Channel
            // Three country octets and the operating class come before the channel number.
            if (len >= 5) d.listenChannel = v[4];
            break;
        case 17:  // Operating Channel
            if (len >= 5) d.operatingChannel = v[4];
            break;
        case 13:  // Device Info
            // 17 bytes are the address (6), config methods (2), primary type (8) and the count of
            // secondary types (1).
            if (len >= 17) {
                std::copy(v, v + 6, d.deviceAddress.b.begin());
                d.configMethods = Be16(v + 6);
                std::copy(v + 8, v + 16, d.primaryType.begin());
                // Skips the secondary types, 8 bytes each, to reach the name, which is a WPS
                // attribute with its own big-endian header. With two secondary types it starts at
                // 17 + 16 = 33.
                size_t n = 17 + 8u * v[16];
                if (n + 4 <= len && Be16(v + n) == 0x1011) {
                    size_t nameLen = Be16(v + n + 2);
                    if (n + 4 + nameLen <= len) d.name.assign((const char*)v + n + 4, nameLen);
                }
            }
            break;
        default:
            break;
        }
        at += 3 + len;
    }
}

// Fills just the name, config methods and primary type that are still empty, so values from the
// P2P attributes win. That depends on ReadP2p having run first.
void ReadWps(const air::ElementWalk& walk, P2pDevice& d) {
    for (const air::ElementView& e : walk.elements) {
        if (e.id != 221 || e.data.size() < 4 || e.data[0] != 0x00 || e.data[1] != 0x50 || e.data[2] != 0xF2 ||
            e.data[3] != 0x04) {
            continue;
        }
        d.hasWps = true;
        size_t at = 4;
        while (at + 4 <= e.data.size()) {
            uint16_t type = Be16(&e.data[at]);
            size_t len = Be16(&e.data[at + 2]);
            // A truncated attribute ends this element, and the walk goes on with the next one.
            if (at + 4 + len > e.data.size()) break;
            const uint8_t* v = &e.data[at + 4];
            if (type == 0x1011 && d.name.empty()) d.name.assign((const char*)v, len);
            if (type == 0x1008 && len == 2 && d.configMethods == 0) d.configMethods = Be16(v);
            if (type == 0x1054 && len == 8 && d.primaryType == std::array<uint8_t, 8>{}) {
                std::copy(v, v + 8, d.primaryType.begin());
            }
            at += 4 + len;
        }
    }
}

}  // namespace

DevicePortOutcome CreateDevicePort(SimStation& station, ULONG ndisPort) {
    DevicePortOutcome out;
    out.port = station.CreatePort((USHORT)WdiOpModeValue(HostRole::P2pDevice), ndisPort);
    // The mode change needs the port number from the decoded completion, so a failed creation
    // returns before it.
    if (!out.port.completion || out.port.headerStatus != NDIS_STATUS_SUCCESS || !out.port.decoded) return out;
    out.opMode = station.ChangeOperationMode(out.port.portNumber, WdiOpModeValue(HostRole::P2pDevice));
    out.ok = out.opMode.completion.has_value() && out.opMode.headerStatus == NDIS_STATUS_SUCCESS;
    return out;
}

namespace {

// `body` excludes the four header bytes: type 0x1012 with a two-byte body starts 10 12 00 02.
void WpsAttr(Bytes& out, uint16_t type, const Bytes& body) {
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(body.size() >> 8));
    out.push_back((uint8_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
}
Bytes WpsU16(uint16_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }

// One WPS element (221, 00-50-F2-04) around `attributes`: Version 1.0
// first, the WFA vendor extension with Version2 2.0 last.
Bytes WpsElement(const Bytes& attributes) {
    Bytes body = {0x00, 0x50, 0xF2, 0x04};
    WpsAttr(body, 0x104A, {0x10});
    body.insert(body.end(), attributes.begin(), attributes.end());
    WpsAttr(body, 0x1049, {0x00, 0x37, 0x2A, 0x00, 0x01, 0x20});
    // The length is a single octet, so the body has to stay within 255 bytes. For
    // P2pNegotiationWps it is 4 + 5 + 6 + 10 = 25.
    Bytes e = {221, (uint8_t)body.size()};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

}  // namespace

std::vector<uint8_t> P2pNegotiationWps(uint16_t devicePasswordId) {
    Bytes a;
    WpsAttr(a, 0x1012, WpsU16(devicePasswordId));
    return WpsElement(a);
}

std::vector<uint8_t> P2pProvisionWps(uint16_t configMethods) {
    Bytes a;
    WpsAttr(a, 0x1008, WpsU16(configMethods));
    return WpsElement(a);
}

std::vector<uint8_t> P2pProbeRequestWps(const P2pAdvertisement& adv) {
    Bytes a;
    WpsAttr(a, 0x103A, {0x00});                           // request type: enrollee, information only
    WpsAttr(a, 0x1008, WpsU16(adv.configMethods));
    // UUID-E: the device address in a fixed frame, the same every run.
    Bytes uuid = {0x4B, 0x51, 0x53, 0x49, 0x4D, 0x2D, 0x48, 0x4F, 0x53, 0x54};
    // Ten frame bytes and the six-byte address make up the 16 bytes of a UUID.
    uuid.insert(uuid.end(), adv.deviceAddress.begin(), adv.deviceAddress.end());
    WpsAttr(a, 0x1047, uuid);
    Bytes type = WpsU16(adv.primaryType.category);
    type.insert(type.end(), adv.primaryType.oui.begin(), adv.primaryType.oui.end());
    Bytes sub = WpsU16(adv.primaryType.subcategory);
    type.insert(type.end(), sub.begin(), sub.end());
    WpsAttr(a, 0x1054, type);
    WpsAttr(a, 0x103C, {0x03});                           // RF bands: 2.4 and 5 GHz
    WpsAttr(a, 0x1002, WpsU16(0));                        // association state: not associated
    WpsAttr(a, 0x1009, WpsU16(0));                        // configuration error: none
    WpsAttr(a, 0x1012, WpsU16(0));                        // device password id: default PIN
    WpsAttr(a, 0x1011, Bytes(adv.name.begin(), adv.name.end()));
    return WpsElement(a);
}

std::array<uint8_t, 6> P2pInterfaceAddress(const std::array<uint8_t, 6>& deviceAddress) {
    std::array<uint8_t, 6> a = deviceAddress;
    // Flipping one bit gives an address that differs from the device address, and applying it
    // twice restores the original: 02 becomes 06, then 02 again.
    a[0] = (uint8_t)(a[0] ^ 0x04);
    return a;
}

std::vector<uint8_t> AdvertisementTlvs(const P2pAdvertisement& adv) {
    Bytes params(adv.deviceAddress.begin(), adv.deviceAddress.end());
    Le16(params, adv.configMethods);
    DeviceType(params, adv.primaryType);
    Bytes info;
    AppendTlv(info, WDI_TLV_P2P_DEVICE_INFO_PARAMETERS, params);
    AppendTlv(info, WDI_TLV_P2P_DEVICE_NAME, Bytes(adv.name.begin(), adv.name.end()));
    Bytes out;
    AppendTlv(out, WDI_TLV_P2P_DEVICE_INFO, info);
    // The braces make a two-byte list; parentheses would mean a count and a fill value.
    Bytes devCap{adv.deviceCapability, 0};
    Le32(devCap, adv.wpsVersions);
    AppendTlv(out, WDI_TLV_P2P_DEVICE_CAPABILITY, devCap);
    Bytes goCap{adv.groupCapability, 0};
    Le32(goCap, adv.maxClients);
    AppendTlv(out, WDI_TLV_P2P_GROUP_OWNER_CAPABILITY, goCap);
    if (!adv.secondaryTypes.empty()) {
        Bytes list;
        for (const P2pDeviceType& t : adv.secondaryTypes) DeviceType(list, t);
        AppendTlv(out, WDI_TLV_P2P_SECONDARY_DEVICE_TYPE_LIST, list);
    }
    return out;
}

std::vector<uint8_t> ListenStateTlvs(uint32_t state, uint32_t channel, uint32_t cycleMs, uint32_t expectedMs) {
    Bytes out;
    Bytes s;
    Le32(s, state);
    AppendTlv(out, WDI_TLV_P2P_LISTEN_STATE, s);
    // Channel 0 leaves the channel TLV out. Channel 6 gives 58 58 04 51 06 00 00 00, the fourth
    // byte being operating class 81.
    if (channel != 0) {
        Bytes c{'X', 'X', 0x04, (uint8_t)(channel <= 14 ? 81 : 115)};
        Le32(c, channel);
        AppendTlv(out, WDI_TLV_P2P_CHANNEL_NUMBER, c);
    }
    Bytes d;
    Le32(d, cycleMs);
    Le32(d, expectedMs);
    AppendTlv(out, WDI_TLV_P2P_LISTEN_DURATION, d);
    return out;
}

NDIS_STATUS SetAdvertisement(SimHost& host, USHORT port, const P2pAdvertisement& adv) {
    RequestOptions o;
    o.wdiPortId = port;
    return host.SendRaw(OID_WDI_SET_ADVERTISEMENT_INFORMATION, AdvertisementTlvs(adv), o).status;
}

NDIS_STATUS SetListenState(SimHost& host, USHORT port, uint32_t state) {
    RequestOptions o;
    o.wdiPortId = port;
    // Channel and durations come from the default arguments of ListenStateTlvs.
    return host.SendRaw(OID_WDI_SET_P2P_LISTEN_STATE, ListenStateTlvs(state), o).status;
}

std::vector<uint8_t> DiscoverTlvs(const P2pDiscoverRequest& req) {
    WDI_TASK_P2P_DISCOVER_PARAMETERS p{};
    p.DiscoverType = req.type;
    p.ScanType = req.scanType;
    p.ServiceDiscoveryType = 1;
    p.CompleteDeviceDiscovery = 1;
    p.ActiveDwellMs = 30;
    p.PassiveDwellMs = 110;
    p.DiscoveryTimeMs = req.timeMs;
    for (uint8_t ch : req.channels) {
        // Channels beyond the array's capacity are dropped without an error, as are surplus SSIDs
        // and filter addresses below.
        if (p.ChannelCount < WDI_P2P_DISCOVER_MAX_CHANNELS) p.Channel[p.ChannelCount++] = ch;
    }
    p.ChannelSettingsPresent = req.channels.empty() ? 0 : 1;
    p.ListenCycleMs = 500;
    p.ListenExpectedMs = 100;
    for (const std::string& s : req.ssids) {
        if (p.SsidCount >= WDI_P2P_DISCOVER_MAX_SSIDS) break;
        // An SSID holds at most 32 bytes, so longer text is cut.
        size_t n = s.size() < 32 ? s.size() : 32;
        p.SsidLength[p.SsidCount] = (UCHAR)n;
        std::copy(s.begin(), s.begin() + (long)n, p.Ssid[p.SsidCount]);
        p.SsidCount++;
    }
    for (const air::MacAddress& a : req.deviceFilter) {
        if (p.DeviceFilterCount >= WDI_P2P_DISCOVER_MAX_FILTERS) break;
        std::copy(a.b.begin(), a.b.end(), p.DeviceFilter[p.DeviceFilterCount++]);
    }
    // p.Ie points into this copy, which therefore has to live until the TLVs are generated.
    Bytes ies = req.ies;
    p.Ie = ies.empty() ? nullptr : ies.data();
    p.IeLength = (USHORT)ies.size();
    Bytes out(8192);
    out.resize(WdiTlvGenerateTaskP2pDiscover(&p, out.data(), (ULONG)out.size()));
    return out;
}

std::string P2pDevice::PrimaryTypeText() const {
    char b[40];
    // For example, 00 01 00 50 F2 04 00 05 prints as 1-0050F204-5. The longest result is 20
    // characters, well inside the buffer.
    std::snprintf(b, sizeof b, "%u-%02X%02X%02X%02X-%u", (unsigned)((primaryType[0] << 8) | primaryType[1]),
                  primaryType[2], primaryType[3], primaryType[4], primaryType[5],
                  (unsigned)((primaryType[6] << 8) | primaryType[7]));
    return b;
}

std::optional<P2pDevice> DecodeP2pDevice(const ScanResult& entry) {
    P2pDevice d;
    d.bssid = entry.bssid;
    // The BSSID stands in as device address until a Device ID or Device Info attribute replaces
    // it.
    d.deviceAddress = entry.bssid;
    d.channel = entry.channel;
    d.rssi = entry.rssi;
    d.ssid = entry.SsidText();
    air::ElementWalk walk = entry.Elements();
    Bytes attrs = P2pAttributes(walk, &d.hasP2p);
    if (d.hasP2p) ReadP2p(attrs, d);
    ReadWps(walk, d);
    if (!d.hasP2p && !d.hasWps) return std::nullopt;
    return d;
}

// Second half of a discovery begun by RunDiscover with `wait` false; it needs the same `out`,
// whose startRecord and elapsed time it builds on. Without a completion the entries and header
// status stay untouched, though the waiting time is still added.
void FinishDiscover(SimHost& host, DiscoverOutcome& out, int64_t taskTime100ns) {
    LARGE_INTEGER t0;
    KeQuerySystemTime(&t0);
    out.completion = host.WaitTaskComplete(taskTime100ns);
    LARGE_INTEGER t1;
    KeQuerySystemTime(&t1);
    out.elapsed100ns += t1.QuadPart - t0.QuadPart;
    if (out.completion) {
        out.headerStatus = out.completion->header.Status;
        std::vector<IndicationRecord> records = host.Indications();
        std::vector<IndicationRecord> upTo;
        for (const IndicationRecord& r : records) {
            // Leaves out indications that arrived after the completion. The copy begins with the
            // first record, so startRecord, counted over the full list, still marks the same
            // position.
            if (r.sequence <= out.completion->sequence) upTo.push_back(r);
        }
        out.entries = BssEntries(upTo, out.startRecord);
    }
}

DiscoverOutcome RunDiscover(SimHost& host, USHORT port, const P2pDiscoverRequest& req, bool wait) {
    DiscoverOutcome out;
    // Taken before the request goes out, so entries indicated while it is being sent are counted
    // as part of this discovery.
    out.startRecord = host.IndicationCount();
    RequestOptions o;
    o.wdiPortId = port;
    LARGE_INTEGER t0;
    KeQuerySystemTime(&t0);
    out.request = host.SendRaw(OID_WDI_TASK_P2P_DISCOVER, DiscoverTlvs(req), o);
    LARGE_INTEGER t1;
    KeQuerySystemTime(&t1);
    out.elapsed100ns = t1.QuadPart - t0.QuadPart;
    // Milliseconds become 100 ns units: 2000 ms is 20,000,000. The cast comes first so that the
    // product is computed in 64 bits.
    if (wait) FinishDiscover(host, out, (int64_t)req.timeMs * 10000);
    return out;
}

}  // namespace sim
