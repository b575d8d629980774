// A client station's WPA2-PSK side: the supplicant of the 4-way and
// group-key handshakes (sim/wpa in the supplicant role) over the EAPOL-Key
// frames the access point sends it, and CCMP on its data once the keys are
// in place: unicast frames under the PTK's temporal key (key id 0), group
// frames from the access point under the GTK of their key id.
//
// Once keyed it takes no data in the clear but EAPOL.
//
// Answers go out as ToDS data to the BSSID: message 2 and 4 in the clear
// (the station installs its PTK once message 4 is sent), a group message's
// answer protected.  A protected frame that does not verify or repeats a
// packet number is dropped and counted; frames the handshake refuses are
// counted too (the authenticator retries).
//
// Not thread-safe: one owner drives it, as it drives its ClientStation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/air/ClientStation.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim::air {

class ClientStationWpa {
public:
    using Bytes = std::vector<uint8_t>;

    // `apRsnElement`: the whole element of the beacon (empty: not checked
    // in message 3); the station sends ClientStation::AssocElements' element.
    ClientStationWpa(ClientStation& station, const std::string& ssid, const std::string& passphrase,
                     Bytes apRsnElement = {});
    ~ClientStationWpa();

    // The RSN element (id 48, CCMP pairwise and group, PSK) the station's
    // association request carries.
    static Bytes RsnElement();

    // Every data frame received since the last call: EAPOL-Key frames are
    // answered and not returned, protected frames come back decrypted (the
    // header as heard with its protected bit cleared, then the plain body).
    std::vector<Bytes> Poll();
    // A data frame to the DS (see ClientStation::Data), protected once the
    // pairwise key is in place; the sequence number counts up.
    bool SendData(const MacAddress& dest, uint16_t etherType, const Bytes& payload, bool powerSave = false);
    // `frame` (a ToDS data frame) protected under the PTK (nothing before it is known).
    std::optional<Bytes> Protect(const Bytes& frame);

    bool Keyed() const { return pairwiseInstalled_ && !gtk_.empty(); }
    const Bytes& Tk() const { return tk_; }
    size_t Refused() const { return refused_; }      // EAPOL-Key frames the handshake refused
    size_t Dropped() const { return dropped_; }      // protected frames that failed
    size_t ClearDropped() const { return clearDropped_; }   // unprotected data once keyed
    int GroupKeys() const;

private:
    bool OnEapol(const Bytes& eapol);
    std::optional<Bytes> Unprotect(const Bytes& frame);

    ClientStation& station_;
    std::unique_ptr<wpa::WpaHandshake> handshake_;
    Bytes tk_;
    Bytes gtk_;
    uint8_t gtkIndex_ = 0;
    bool pairwiseInstalled_ = false;
    uint64_t txPn_ = 0;
    uint64_t rxPn_ = 0;         // last unicast packet number accepted
    uint64_t rxGroupPn_ = 0;    // last group packet number accepted (under the current GTK)
    uint16_t sequence_ = 0;
    size_t refused_ = 0;
    size_t dropped_ = 0;
    size_t clearDropped_ = 0;
};

}  // namespace sim::air
