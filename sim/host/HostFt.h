// The host's part of a fast BSS transition over the air with a PSK (FT-PSK):
// - the first association to a mobility domain: the host's connect names the
//   BSS's mobility domain element (initial-association parameters); the
//   access point's association response names its key holders (R0KH-ID,
//   R1KH-ID in its FT element), from which the host derives the PMK-R0 (the
//   PSK as XXKey, the station as S0KH) and the PMK-R1 the 4-way handshake runs
//   on (FtDomain, FtFirstKeys);
// - a roam: the roam task's candidate carries the reassociation parameters
//   (the mobility domain element, an FT element with a fresh SNonce and the
//   R0KH-ID, the PMKR0Name); when the driver has the target's FT
//   authentication answer it indicates FT_ASSOC_PARAMS_NEEDED with both
//   bodies, and the host answers with OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS:
//   the RSN element with the PMKR1Name, the mobility domain element and the FT
//   element with its MIC (HostFtRoam::Answer);
// - the reassociation response must carry the access point's MIC (sequence
//   6) and the GTK wrapped under the KEK; the host then installs the PTK and
//   GTK (HostFtRoam::TakeResponse).
// Everything read here comes from the driver or the air and is checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/crypto/FtKeys.h"

namespace sim {

using FtBytes = std::vector<uint8_t>;

// What a first association to a mobility domain leaves with the host.
struct FtDomain {
    FtBytes ssid;
    uint16_t mdid = 0;
    FtBytes mde;               // whole element, as the association request carried it
    FtBytes r0khId;
    FtBytes staRsn;            // the association request's RSN element (whole)
    std::array<uint8_t, 6> self{};
    crypto::FtPmkR0 pmkR0;
};

// The domain of an association (request and response bodies from the
// capability field on): nothing, with the reason, when it was no FT-PSK
// association to a mobility domain.
std::optional<FtDomain> FtDomainOfAssociation(const std::string& passphrase, const FtBytes& ssid,
                                              const std::array<uint8_t, 6>& self, const FtBytes& assocRequest,
                                              const FtBytes& assocResponse, std::string* why);

// The first association's handshake keys with the access point `bssid`
// (its R1KH-ID): the PMK-R1, its name, and the mobility domain and FT
// elements message 2 and 3 carry.
struct FtFirstKeys {
    FtBytes pmkR1, pmkR1Name, mde, fte;
};
std::optional<FtFirstKeys> FtFirstAssociationKeys(const FtDomain& domain, const FtBytes& assocResponse,
                                                  const std::array<uint8_t, 6>& bssid, std::string* why);

class HostFtRoam {
public:
    // `snonce`: 32 bytes.
    HostFtRoam(FtDomain domain, const std::array<uint8_t, 6>& target, FtBytes snonce);

    // The roam candidate's reassociation parameters.
    const FtBytes& Mde() const { return domain_.mde; }
    FtBytes AuthFte() const;                        // SNonce and R0KH-ID
    const FtBytes& PmkR0Name() const { return domain_.pmkR0.pmkR0Name; }

    // The FT_ASSOC_PARAMS_NEEDED indication's TLVs; the property's TLVs, or
    // nothing with the reason.
    std::optional<FtBytes> Answer(std::span<const uint8_t> indication, std::string* why);
    // The reassociation response body (capability on): true when its MIC
    // verifies and its GTK unwraps.
    bool TakeResponse(const FtBytes& assocResponse, std::string* why);

    const crypto::Ptk& Ptk() const { return ptk_; }
    const FtBytes& Gtk() const { return gtk_; }
    uint8_t GtkIndex() const { return gtkIndex_; }
    uint64_t GtkRsc() const { return gtkRsc_; }

private:
    FtDomain domain_;
    std::array<uint8_t, 6> target_;
    FtBytes snonce_, anonce_;
    FtBytes pmkR1Name_;
    FtBytes reassocRsn_;
    crypto::Ptk ptk_;
    FtBytes gtk_;
    uint8_t gtkIndex_ = 0;
    uint64_t gtkRsc_ = 0;
};

}  // namespace sim
