// The host's side of a Wi-Fi Direct group owner (see HostP2pGo.h).
#include "sim/host/HostP2pGo.h"

#include <algorithm>

#include "os/wdi_ids.h"

namespace sim {

std::vector<uint8_t> WpsEnabledTlvs(bool enabled) {
    return {(uint8_t)WDI_TLV_P2P_WPS_ENABLED, (uint8_t)(WDI_TLV_P2P_WPS_ENABLED >> 8), 1, 0, (uint8_t)(enabled ? 1 : 0)};
}

ApRequest GroupApRequest(const GroupOwnerRequest& req) {
    ApRequest ap;
    ap.ssid.assign(req.ssid.begin(), req.ssid.end());
    ap.auth = kAuthRsnaPsk;
    ap.unicast = ap.multicast = kCipherCcmp;
    ap.passphrase = req.passphrase;
    ap.channel = req.channel;
    ap.operatingClass = req.operatingClass;
    ap.beaconPeriod = req.beaconPeriod;
    ap.dtimPeriod = req.dtimPeriod;
    return ap;
}

GroupOwnerOutcome StartGroupOwner(SimStation& station, const GroupOwnerRequest& req) {
    DevicePortOutcome device = CreateDevicePort(station, 1);
    if (!device.ok) {
        GroupOwnerOutcome out;
        out.device = device;
        return out;
    }
    return StartGroupOwnerOn(station, req, device);
}

GroupOwnerOutcome StartGroupOwnerOn(SimStation& station, const GroupOwnerRequest& req, const DevicePortOutcome& port) {
    GroupOwnerOutcome out;
    out.device = port;
    if (!out.device.ok) return out;
    std::copy(out.device.port.mac.begin(), out.device.port.mac.end(), out.deviceAddress.begin());
    P2pAdvertisement adv;
    adv.deviceAddress = out.deviceAddress;
    adv.name = req.deviceName;
    adv.deviceCapability = req.deviceCapability;
    adv.groupCapability = 0x01;   // group owner
    out.advertisement = SetAdvertisement(station.Host(), out.device.port.portNumber, adv);
    if (out.advertisement != NDIS_STATUS_SUCCESS) return out;
    // The group's interface address, as the host assigns it.  The driver's
    // own choice for a second Wi-Fi Direct port can be the adapter's
    // permanent address.
    const std::array<uint8_t, 6> iface = P2pInterfaceAddress(out.deviceAddress);
    out.ap = station.StartAp(GroupApRequest(req), 2, iface.data());
    if (!out.ap.started) return out;
    std::copy(out.ap.port.mac.begin(), out.ap.port.mac.end(), out.groupAddress.begin());
    RequestOptions group;
    group.wdiPortId = out.ap.port.portNumber;
    // The group owner's own advertisement, as a host sets it on the role
    // port: what its beacons and probe responses carry (the device's
    // capability and information, the group owner's capability).
    out.groupAdvertisement = SetAdvertisement(station.Host(), out.ap.port.portNumber, adv);
    if (out.groupAdvertisement != NDIS_STATUS_SUCCESS) return out;
    out.wpsOn = station.Host().SendRaw(OID_WDI_SET_P2P_WPS_ENABLED, WpsEnabledTlvs(true), group).status;
    // The passphrase is handed to the clients here, in place of a WPS run.
    out.wpsOff = station.Host().SendRaw(OID_WDI_SET_P2P_WPS_ENABLED, WpsEnabledTlvs(false), group).status;
    out.ok = out.wpsOn == NDIS_STATUS_SUCCESS && out.wpsOff == NDIS_STATUS_SUCCESS;
    return out;
}

GroupOwnerStopOutcome StopGroupOwner(SimStation& station, USHORT devicePort) {
    GroupOwnerStopOutcome out;
    bool ok = true;
    if (station.ApPort()) {
        out.ap = station.StopAp();
        ok = out.ap->stop.headerStatus == NDIS_STATUS_SUCCESS &&
             (!out.ap->deleted || out.ap->deleted->headerStatus == NDIS_STATUS_SUCCESS);
    }
    if (devicePort != 0) {
        out.device = station.DeletePort(devicePort);
        ok = ok && out.device->headerStatus == NDIS_STATUS_SUCCESS;
    }
    out.ok = ok;
    return out;
}

}  // namespace sim
