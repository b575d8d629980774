// The host's part of a fast BSS transition (see HostFt.h).
#include "sim/host/HostFt.h"

#include <algorithm>

#include "os/wdi_ids.h"
#include "sim/air/Frames.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim {
namespace {

// Derives and checks the keys a station needs to join an FT-PSK mobility domain and then move to
// another access point inside it. FtDomainOfAssociation turns the first association's bodies into
// an FtDomain holding the PMK-R0, and FtFirstAssociationKeys derives that access point's PMK-R1
// from it. For a roam, HostFtRoam starts from the domain, a target and an SNonce: AuthFte supplies
// the opening FT element, Answer derives the PTK from the target's reply and signs the
// reassociation elements, and TakeResponse uses that PTK to verify the response and unwrap the
// GTK. Answer therefore has to run before TakeResponse.
constexpr uint8_t kRsn = 48, kMde = 54, kFte = 55;
// Bytes of fixed fields in front of the elements: two 16-bit fields make 4 here, three make 6 in
// the next two.
constexpr size_t kAssocRequestElements = 4;    // capability, listen interval
constexpr size_t kAssocResponseElements = 6;   // capability, status, AID
constexpr size_t kAuthElements = 6;            // algorithm, sequence, status

// Returns the whole element with its id and length octets, because callers compare, sign and
// forward it in that form: id 54 with data AA BB comes back as 36 02 AA BB. A malformed element
// elsewhere in the body fails the lookup even if the wanted one was intact.
std::optional<FtBytes> Element(const FtBytes& body, size_t at, uint8_t id) {
    // subspan() past the end is undefined, so a body shorter than its fixed fields has to leave
    // here.
    if (body.size() < at) return std::nullopt;
    air::ElementWalk w = air::WalkElements(std::span<const uint8_t>(body).subspan(at));
    if (w.end != air::WalkEnd::Clean) return std::nullopt;
    const air::ElementView* e = w.Find(id);
    if (e == nullptr) return std::nullopt;
    FtBytes out = {id, (uint8_t)e->data.size()};
    out.insert(out.end(), e->data.begin(), e->data.end());
    return out;
}

// A subelement of a whole FT element.
std::optional<FtBytes> Subelement(const FtBytes& fte, uint8_t id) {
    // Subelements start behind the two header octets and the fixed MIC control, MIC, ANonce and
    // SNonce fields. Unlike Element, the result is the data alone, so callers index from the first
    // value byte.
    if (fte.size() < 2 + crypto::kFtFixedBytes) return std::nullopt;
    air::ElementWalk w = air::WalkElements(std::span<const uint8_t>(fte).subspan(2 + crypto::kFtFixedBytes));
    if (w.end != air::WalkEnd::Clean) return std::nullopt;
    const air::ElementView* e = w.Find(id);
    if (e == nullptr) return std::nullopt;
    return FtBytes(e->data.begin(), e->data.end());
}

// Builds an unsigned FT element whose MIC stays zero until FtWithMic fills it in. `count` is the
// number of elements the MIC covers: 0 in AuthFte, 3 in Answer.
FtBytes Fte(uint8_t count, const FtBytes& anonce, const FtBytes& snonce, const FtBytes* r1kh, const FtBytes& r0kh) {
    FtBytes b(2 + crypto::kFtAnonceOffset, 0);
    b[0] = kFte;
    b[3] = count;
    // The empty ANonce from AuthFte becomes 32 zero bytes, which keeps the SNonce at its fixed
    // offset.
    FtBytes a = anonce.size() == 32 ? anonce : FtBytes(32, 0);
    b.insert(b.end(), a.begin(), a.end());
    b.insert(b.end(), snonce.begin(), snonce.end());
    if (r1kh != nullptr) {
        b.push_back(crypto::kFtSubR1khId);
        b.push_back((uint8_t)r1kh->size());
        b.insert(b.end(), r1kh->begin(), r1kh->end());
    }
    b.push_back(crypto::kFtSubR0khId);
    b.push_back((uint8_t)r0kh.size());
    b.insert(b.end(), r0kh.begin(), r0kh.end());
    // Written last because the size depends on the optional R1KH-ID and on the R0KH-ID. With a
    // 48-byte R0KH-ID it is 82 + 8 + 50 = 140, which fits the octet.
    b[1] = (uint8_t)(b.size() - 2);
    return b;
}

// Type and length are 16-bit little-endian, and the length leaves out the four header bytes: a
// 5-byte value is preceded by 05 00.
void PutTlv(FtBytes& out, uint16_t type, const FtBytes& value) {
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)value.size());
    out.push_back((uint8_t)(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
}

// The value of the top-level TLV `type` (nothing: absent, twice, or a
// length past the end).
std::optional<FtBytes> TlvValue(std::span<const uint8_t> tlvs, uint16_t type) {
    std::optional<FtBytes> found;
    // The scan continues after a match, so a later duplicate or a broken tail still voids the
    // result. A zero-length TLV yields an empty vector, which is different from nothing.
    for (size_t at = 0; at < tlvs.size();) {
        if (at + 4 > tlvs.size()) return std::nullopt;
        const uint16_t t = (uint16_t)(tlvs[at] | (tlvs[at + 1] << 8));
        const size_t n = (size_t)(tlvs[at + 2] | (tlvs[at + 3] << 8));
        if (at + 4 + n > tlvs.size()) return std::nullopt;
        if (t == type) {
            if (found) return std::nullopt;
            found = FtBytes(tlvs.begin() + (long)(at + 4), tlvs.begin() + (long)(at + 4 + n));
        }
        at += 4 + n;
    }
    return found;
}

template <typename T>
std::optional<T> Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return std::nullopt;
}

bool Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::optional<FtDomain> FtDomainOfAssociation(const std::string& passphrase, const FtBytes& ssid,
                                              const std::array<uint8_t, 6>& self, const FtBytes& assocRequest,
                                              const FtBytes& assocResponse, std::string* why) {
    auto rsn = Element(assocRequest, kAssocRequestElements, kRsn);
    auto mde = Element(assocRequest, kAssocRequestElements, kMde);
    if (!rsn || wpa::RsnFirstAkm(*rsn) != wpa::kAkmFtPsk) return Fail<FtDomain>(why, "no FT-PSK association");
    // Five bytes are id, length, the two-byte domain identifier and one capability octet.
    if (!mde || mde->size() != 5) return Fail<FtDomain>(why, "the association request names no mobility domain");
    auto fte = Element(assocResponse, kAssocResponseElements, kFte);
    auto answeredMde = Element(assocResponse, kAssocResponseElements, kMde);
    if (!fte || !answeredMde || *answeredMde != *mde) {
        return Fail<FtDomain>(why, "the association response lacks the mobility domain or FT element");
    }
    auto r0kh = Subelement(*fte, crypto::kFtSubR0khId);
    if (!r0kh || r0kh->empty() || r0kh->size() > 48) return Fail<FtDomain>(why, "the FT element names no R0KH-ID");
    FtDomain d;
    d.ssid = ssid;
    // The identifier is little-endian behind the two header octets: 36 03 34 12 01 gives 0x1234.
    d.mdid = (uint16_t)((*mde)[2] | ((*mde)[3] << 8));
    d.mde = *mde;
    d.r0khId = *r0kh;
    d.staRsn = *rsn;
    d.self = self;
    // The PMK-R0 is bound to the station address as well as the SSID, domain and R0KH-ID, so the
    // domain serves other access points but not another station address.
    d.pmkR0 = crypto::DeriveFtPmkR0(crypto::PassphraseToPmk(passphrase, ssid), ssid, d.mdid, d.r0khId, self.data());
    if (d.pmkR0.pmkR0.empty()) return Fail<FtDomain>(why, "no PMK-R0");
    return d;
}

std::optional<FtFirstKeys> FtFirstAssociationKeys(const FtDomain& domain, const FtBytes& assocResponse,
                                                  const std::array<uint8_t, 6>& bssid, std::string* why) {
    auto fte = Element(assocResponse, kAssocResponseElements, kFte);
    auto r1kh = fte ? Subelement(*fte, crypto::kFtSubR1khId) : std::nullopt;
    if (!r1kh || r1kh->size() != 6) return Fail<FtFirstKeys>(why, "the FT element names no R1KH-ID");
    if (!std::equal(bssid.begin(), bssid.end(), r1kh->begin())) {
        return Fail<FtFirstKeys>(why, "the R1KH-ID is not the access point's address");
    }
    const crypto::FtPmkR1 r1 = crypto::DeriveFtPmkR1(domain.pmkR0, r1kh->data(), domain.self.data());
    return FtFirstKeys{r1.pmkR1, r1.pmkR1Name, domain.mde, *fte};
}

HostFtRoam::HostFtRoam(FtDomain domain, const std::array<uint8_t, 6>& target, FtBytes snonce)
    : domain_(std::move(domain)), target_(target), snonce_(std::move(snonce)) {}

FtBytes HostFtRoam::AuthFte() const { return Fte(0, {}, snonce_, nullptr, domain_.r0khId); }

std::optional<FtBytes> HostFtRoam::Answer(std::span<const uint8_t> indication, std::string* why) {
    auto bssid = TlvValue(indication, WDI_TLV_BSSID);
    auto request = TlvValue(indication, WDI_TLV_FT_AUTH_REQUEST);
    auto response = TlvValue(indication, WDI_TLV_FT_AUTH_RESPONSE);
    if (!bssid || bssid->size() != 6 || !std::equal(target_.begin(), target_.end(), bssid->begin())) {
        return Fail<FtBytes>(why, "FT parameters asked for another access point");
    }
    // The six-byte minimum covers the reads of r[0] to r[5] below. The request body just has to be
    // present.
    if (!request || !response || response->size() < kAuthElements) {
        return Fail<FtBytes>(why, "the FT authentication bodies are missing");
    }
    // Algorithm 2 (FT), sequence 2, status 0; our SNonce and R0KH-ID back.
    const FtBytes& r = *response;
    if (r[0] != 2 || r[1] != 0 || r[2] != 2 || r[3] != 0 || r[4] != 0 || r[5] != 0) {
        return Fail<FtBytes>(why, "not a successful FT authentication answer");
    }
    auto fte = Element(r, kAuthElements, kFte);
    auto mde = Element(r, kAuthElements, kMde);
    if (!fte || fte->size() < 2 + crypto::kFtFixedBytes || !mde || *mde != domain_.mde) {
        return Fail<FtBytes>(why, "the FT authentication answer lacks its elements");
    }
    // The offsets count from the element's body, hence the 2 for its header. The size check above
    // keeps both 32-byte nonces inside the element.
    const size_t sn = 2 + crypto::kFtSnonceOffset, an = 2 + crypto::kFtAnonceOffset;
    if (!std::equal(snonce_.begin(), snonce_.end(), fte->begin() + (long)sn)) {
        return Fail<FtBytes>(why, "the FT authentication answer carries another SNonce");
    }
    auto r1kh = Subelement(*fte, crypto::kFtSubR1khId);
    auto r0kh = Subelement(*fte, crypto::kFtSubR0khId);
    if (!r1kh || r1kh->size() != 6 || !r0kh || *r0kh != domain_.r0khId) {
        return Fail<FtBytes>(why, "the FT authentication answer's key holders");
    }
    // Members change from here on, so an answer refused by the checks above leaves the earlier
    // nonce and keys in place.
    anonce_.assign(fte->begin() + (long)an, fte->begin() + (long)(an + 32));
    const crypto::FtPmkR1 r1 = crypto::DeriveFtPmkR1(domain_.pmkR0, r1kh->data(), domain_.self.data());
    pmkR1Name_ = r1.pmkR1Name;
    ptk_ = crypto::DeriveFtPtk(r1.pmkR1, snonce_, anonce_, target_.data(), domain_.self.data());
    reassocRsn_ = wpa::RsnWithPmkid(domain_.staRsn, pmkR1Name_);
    if (reassocRsn_.empty() || ptk_.kck.empty()) return Fail<FtBytes>(why, "no reassociation keys");
    // The MIC covers exactly the RSN, mobility domain and FT elements sent below; changing one of
    // them after this call would invalidate it.
    auto signedFte = crypto::FtWithMic(ptk_.kck, domain_.self.data(), target_.data(), crypto::kFtSeqReassocRequest,
                                       reassocRsn_, domain_.mde, Fte(3, anonce_, snonce_, &*r1kh, domain_.r0khId));
    if (!signedFte) return Fail<FtBytes>(why, "no MIC");
    FtBytes out;
    PutTlv(out, WDI_TLV_STATUS, {0, 0, 0, 0});
    PutTlv(out, WDI_TLV_FT_RSNIE, reassocRsn_);
    PutTlv(out, WDI_TLV_FT_MDE, domain_.mde);
    PutTlv(out, WDI_TLV_FT_FTE, *signedFte);
    return out;
}

bool HostFtRoam::TakeResponse(const FtBytes& body, std::string* why) {
    auto rsn = Element(body, kAssocResponseElements, kRsn);
    auto mde = Element(body, kAssocResponseElements, kMde);
    auto fte = Element(body, kAssocResponseElements, kFte);
    // An empty KCK means Answer has not derived a PTK, so there is nothing to verify the MIC with.
    if (!rsn || !mde || !fte || ptk_.kck.empty()) return Refuse(why, "the reassociation response lacks its elements");
    const std::vector<FtBytes> pmkids = wpa::RsnPmkids(*rsn);
    if (pmkids.size() != 1 || pmkids[0] != pmkR1Name_) return Refuse(why, "the response names another PMK-R1");
    if (!crypto::FtMicValid(ptk_.kck, domain_.self.data(), target_.data(), crypto::kFtSeqReassocResponse, *rsn, *mde,
                            *fte)) {
        return Refuse(why, "the reassociation response's MIC does not verify");
    }
    // GTK subelement: key info (key id in bits 0-1), key length, RSC, wrapped key.
    auto gtk = Subelement(*fte, crypto::kFtSubGtk);
    // 24 is the smallest wrapped key: AES key wrap adds 8 bytes to a 16-byte GTK.
    if (!gtk || gtk->size() < 2 + 1 + 8 + 24) return Refuse(why, "no GTK in the FT element");
    const size_t length = (*gtk)[2];
    auto plain = crypto::AesKeyUnwrap(ptk_.kek, FtBytes(gtk->begin() + 11, gtk->end()));
    // The unwrapped data may be longer than the key because of padding, so the length octet
    // decides how much is kept.
    if (!plain || length > plain->size() || (length != 16 && length != 32)) {
        return Refuse(why, "the GTK does not unwrap");
    }
    gtk_.assign(plain->begin(), plain->begin() + (long)length);
    gtkIndex_ = (uint8_t)((*gtk)[0] & 3);
    gtkRsc_ = 0;
    // The count is little-endian: bytes 05 01 followed by six zeros give 0x105.
    for (int i = 0; i < 8; i++) gtkRsc_ |= (uint64_t)(*gtk)[3 + i] << (8 * i);
    return true;
}

}  // namespace sim
