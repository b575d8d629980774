// The host's WPA2-PSK supplicant (CCMP or TKIP).  The connection owner starts one for a
// link to an access point; it takes the EAPOL-Key frames the driver
// indicates through the data upcalls (native 802.11 data frames with
// LLC/SNAP 0x888E), answers them in the supplicant role of sim/wpa through
// the driver's send handler (ToDS data frames), and installs the derived
// PTK and GTK, and every later GTK of a rekey, through the driver's add-key
// property (HostKeys): the PTK once message 3 is answered, each GTK once its
// message is (WPA's first GTK comes in the group handshake that follows the
// 4-way handshake), and the IGTK a message brings after its GTK.  It reports once to whoever started it: done when the
// pairwise and the first group key are installed, failed when the add-key property
// fails or the owner gives the connection up.  Frames it refuses (a MIC
// that does not verify, a replay) are counted and otherwise ignored, as the
// authenticator retries.
//
// Not thread-safe: the owner drives it from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/wdi_datapath.h"
#include "sim/host/HostKeys.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim {

class HostDatapath;
class SimHost;

struct SupplicantConfig {
    std::string passphrase;
    std::vector<uint8_t> ssid;
    std::vector<uint8_t> pmk;          // when set (SAE's), used instead of the passphrase's
    std::array<uint8_t, 6> ap{};       // the BSSID (authenticator address)
    std::array<uint8_t, 6> self{};     // the station's address
    std::vector<uint8_t> apRsnElement;   // whole elements (id 48; WPA: the vendor WPA elements)
    std::vector<uint8_t> staRsnElement;
    bool wpa = false;                    // WPA's handshake (key descriptor 254)
    HostCipher cipher = HostCipher::Ccmp;        // pairwise: TKIP runs key descriptor version 1
    HostCipher groupCipher = HostCipher::Ccmp;
    // A fast-transition first association (FtFirstAssociationKeys): pmk
    // above is the PMK-R1; its name and the two elements of the handshake.
    std::vector<uint8_t> ftPmkR1Name, ftMde, ftFte;
};

enum class SupplicantState { Running, Done, Failed };

class HostSupplicant {
public:
    using Transmit = std::function<void(const std::vector<uint8_t>& frame)>;
    using AddKey = std::function<NDIS_STATUS(const std::vector<uint8_t>& tlvs)>;
    using Report = std::function<void(bool done, const std::string& why)>;

    HostSupplicant(SupplicantConfig config, Transmit transmit, AddKey addKey, Report report);

    // The driver's send handler for (port, peer, TID), one frame a list;
    // returns once the driver has given the frame back (at most 1 s).
    static Transmit ThroughDatapath(HostDatapath& datapath, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid);
    // OID_WDI_SET_ADD_CIPHER_KEYS on the host's port.
    static AddKey ThroughProperty(SimHost& host);

    // One indicated frame; true when it was an EAPOL frame for us.
    bool OnReceived(const std::vector<uint8_t>& frame);
    // Every frame the data path received since the last call; the EAPOL frames taken.
    size_t Poll(const HostDatapath& datapath);
    // Poll leaves the first `count` received frames alone (those of an
    // earlier connection).
    void SkipReceived(size_t count) { polled_ = count; }
    // The owner gives the connection up (a deauthentication, a timeout): failed.
    void Abandon(const std::string& why);

    SupplicantState State() const { return state_; }
    const std::string& Error() const { return error_; }
    size_t Refused() const { return refused_; }
    size_t KeysInstalled() const { return keysInstalled_; }
    // Why the driver refused a key, handshake or rekey ("" none): the host
    // drops such a link (a group rekey's failure comes after Done).
    const std::string& KeyFailure() const { return keyFailure_; }
    const wpa::WpaHandshake& Handshake() const { return *handshake_; }

private:
    void Finish(bool done, const std::string& why);
    bool Install(const std::vector<uint8_t>& tlvs, const char* what);

    SupplicantConfig config_;
    Transmit transmit_;
    AddKey addKey_;
    Report report_;
    std::unique_ptr<wpa::WpaHandshake> handshake_;
    SupplicantState state_ = SupplicantState::Running;
    std::string error_;
    std::string keyFailure_;
    size_t refused_ = 0;
    size_t keysInstalled_ = 0;
    size_t polled_ = 0;
    int groupKeys_ = 0;
    bool pairwiseInstalled_ = false;
    std::vector<uint8_t> igtk_;         // the IGTK installed last
    uint16_t igtkIndex_ = 0;
    uint16_t sequence_ = 0;
};

}  // namespace sim
