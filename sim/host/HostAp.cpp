// The host's start-AP task (see HostAp.h).
#include "sim/host/HostAp.h"

#include <algorithm>

namespace sim {

WDI_TASK_START_AP_PARAMETERS StartApParameters(const ApRequest& req) {
    WDI_TASK_START_AP_PARAMETERS p{};
    p.SsidLength = (ULONG)std::min<size_t>(req.ssid.size(), 32);
    std::copy(req.ssid.begin(), req.ssid.begin() + p.SsidLength, p.Ssid);
    p.BeaconPeriod = req.beaconPeriod;
    p.DtimPeriod = req.dtimPeriod;
    p.ExcludeUnencrypted = req.auth != kAuthOpen ? 1 : 0;
    p.AuthCount = 1;
    p.Auth[0] = req.auth;
    p.UnicastCount = 1;
    p.Unicast[0] = req.unicast;
    p.MulticastCount = 1;
    p.Multicast[0] = req.multicast;
    if (req.channel) {
        p.Present |= WDI_START_AP_PRESENT_CHANNEL;
        p.CountryRegion[0] = 'U';
        p.CountryRegion[1] = 'S';
        p.CountryRegion[2] = ' ';
        p.OperatingClass = 0;
        p.ChannelNumber = *req.channel;
    }
    if (req.band) {
        p.Present |= WDI_START_AP_PRESENT_BANDS;
        p.BandCount = 1;
        p.Bands[0].BandId = *req.band;
    }
    return p;
}

std::vector<uint8_t> StartApTlvs(const ApRequest& req) {
    WDI_TASK_START_AP_PARAMETERS p = StartApParameters(req);
    std::vector<uint8_t> out(1024);
    out.resize(WdiTlvGenerateTaskStartAp(&p, out.data(), (ULONG)out.size()));
    return out;
}

}  // namespace sim
