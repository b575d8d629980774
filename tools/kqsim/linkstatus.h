// kqsim connect, ping and sleep: the link as `wpa_cli status` and `iw link`
// show it once the connect is done, and the data it carried at the end.
// Each line names where its numbers come from: the host's indications (the
// association result, the link state), the BSS list the host queried, the
// adapter capabilities the host received, the host's data path or the air.
#pragma once
#include <cstdint>
#include <string>

#include "sim/host/ScanResults.h"
#include "sim/host/SimConnection.h"

namespace sim {
class SimStation;
}

namespace kqsim {

// WDI's names of the association result's algorithms.
const char* AuthAlgorithmText(uint32_t wdiAuth);
const char* CipherText(uint32_t wdiCipher);

// The status block, printed and put into the --json document's "station_status".
void PrintLinkStatus(sim::SimStation& station, const sim::ScanResult& bss, const sim::AssociationResult& assoc,
                     const sim::LinkState& link, bool pmf);

// Data frames between the station and its access point.
struct Traffic {
    uint64_t txFrames = 0, txBytes = 0;   // the station's
    uint64_t rxFrames = 0, rxBytes = 0;   // the access point's to it
};
// The counters at the end of the link: the air's (`air`) and the host's
// data path (lists received and their bytes, sends completed).
void PrintTraffic(sim::SimStation& station, const Traffic& air);

}  // namespace kqsim
