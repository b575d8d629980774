// Fast BSS transition at the access point (802.11r over the air): a first
// association to the mobility domain under an FT AKM answers with the
// mobility domain and FT elements (R1KH-ID: our BSSID, R0KH-ID: our name) and
// runs the 4-way handshake on the PMK-R1; an FT authentication derives the
// station's PMK-R0 from the network's passphrase with the R0KH-ID it names
// (the key holders of one mobility domain share it, as an R0KH would hand the
// key on), checks its PMKR0Name, and answers with our ANonce; the
// reassociation that follows must carry the PMKR1Name and an FT element whose
// MIC verifies under the derived KCK, and is answered with the MIC of the
// response and the GTK wrapped under the KEK.  No 4-way handshake follows.
#include "sim/air/AccessPoint.h"

#include <algorithm>

#include "sim/crypto/FtKeys.h"

namespace sim::air {

namespace {

Bytes Whole(uint8_t id, std::span<const uint8_t> data) {
    Bytes b(2 + data.size());
    b[0] = id;
    b[1] = (uint8_t)data.size();
    std::copy(data.begin(), data.end(), b.begin() + 2);
    return b;
}
Bytes Body(const Bytes& whole) { return whole.size() >= 2 ? Bytes(whole.begin() + 2, whole.end()) : Bytes{}; }
bool Same(std::span<const uint8_t> a, const Bytes& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The FT element's body: MIC control (element count), MIC, nonces, then the
// R1KH-ID, an optional GTK and the R0KH-ID subelements.
Bytes FtBody(uint8_t elementCount, const Bytes& anonce, const Bytes& snonce, const MacAddress& r1kh,
             const Bytes& r0kh, const Bytes& gtkSubelement = {}) {
    Bytes b(crypto::kFtAnonceOffset, 0);
    b[1] = elementCount;
    Bytes a = anonce.size() == 32 ? anonce : Bytes(32, 0), s = snonce.size() == 32 ? snonce : Bytes(32, 0);
    b.insert(b.end(), a.begin(), a.end());
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(crypto::kFtSubR1khId);
    b.push_back(6);
    b.insert(b.end(), r1kh.b.begin(), r1kh.b.end());
    b.insert(b.end(), gtkSubelement.begin(), gtkSubelement.end());
    b.push_back(crypto::kFtSubR0khId);
    b.push_back((uint8_t)r0kh.size());
    b.insert(b.end(), r0kh.begin(), r0kh.end());
    return b;
}

// The AKM of the station's RSN element is an FT one.
bool FtAkm(const Bytes& rsn) {
    const uint8_t akm = wpa::RsnFirstAkm(rsn);
    return akm == wpa::kAkmFt8021x || akm == wpa::kAkmFtPsk;
}

}  // namespace

Bytes AccessPoint::FtR0khId() const {
    const std::string name = "r0kh." + config_.bssid.ToString();
    return Bytes(name.begin(), name.end());
}

Bytes AccessPoint::OwnMde() const {
    if (!config_.mobilityDomain) return {};
    const auto& md = *config_.mobilityDomain;
    return {eid::kMobilityDomain, 3, (uint8_t)md.mdid, (uint8_t)(md.mdid >> 8), md.ftCapability};
}

uint16_t AccessPoint::FtAuthAnswer(const ParsedMgmt& f, std::vector<Element>* answer,
                                   std::optional<FtSession>* session) {
    const MobilityDomainConfig& md = *config_.mobilityDomain;
    const ElementView* mdie = f.walk.Find(eid::kMobilityDomain);
    if (f.walk.end != WalkEnd::Clean || mdie == nullptr || mdie->data.size() != 3 ||
        (uint16_t)(mdie->data[0] | (mdie->data[1] << 8)) != md.mdid) {
        return status::kInvalidMdie;
    }
    const ElementView* rsne = f.walk.Find(eid::kRsn);
    const ElementView* ftie = f.walk.Find(eid::kFastTransition);
    if (config_.rsn && (ftie == nullptr || ftie->data.size() < crypto::kFtFixedBytes || rsne == nullptr)) {
        return status::kInvalidFtie;
    }
    if (!config_.rsn) {
        answer->push_back(Element{eid::kMobilityDomain, Bytes(mdie->data.begin(), mdie->data.end())});
        return status::kSuccess;
    }
    ElementWalk subs = WalkElements(ftie->data.subspan(crypto::kFtFixedBytes));
    const ElementView* r0 = subs.Find(crypto::kFtSubR0khId);
    if (subs.end != WalkEnd::Clean || r0 == nullptr || r0->data.empty() || r0->data.size() > 48) {
        return status::kInvalidFtie;
    }
    const Bytes r0kh(r0->data.begin(), r0->data.end());
    const Bytes snonce(ftie->data.begin() + crypto::kFtSnonceOffset, ftie->data.begin() + crypto::kFtFixedBytes);
    Bytes anonce;
    if (Secured()) {
        // The station names its PMK-R0 (its RSN element's one PMKID): ours
        // must be the same key.
        const std::vector<Bytes> pmkids = wpa::RsnPmkids(Whole(eid::kRsn, rsne->data));
        const crypto::FtPmkR0 pmkR0 = crypto::DeriveFtPmkR0(pmk_, config_.ssid, md.mdid, r0kh, f.sa.b.data());
        if (pmkids.size() != 1 || pmkR0.pmkR0Name.empty() || pmkids[0] != pmkR0.pmkR0Name) return status::kInvalidPmkid;
        const crypto::FtPmkR1 pmkR1 = crypto::DeriveFtPmkR1(pmkR0, config_.bssid.b.data(), f.sa.b.data());
        anonce = NextRandom(32);
        FtSession s;
        s.anonce = anonce;
        s.snonce = snonce;
        s.r0khId = r0kh;
        s.pmkR1Name = pmkR1.pmkR1Name;
        s.ptk = crypto::DeriveFtPtk(pmkR1.pmkR1, snonce, anonce, config_.bssid.b.data(), f.sa.b.data());
        *session = std::move(s);
    } else {
        anonce = NextRandom(32);   // no keys here: the nonces and names only
    }
    // Frame 2: the station's RSN element (its PMKR0Name), the mobility
    // domain, our ANonce with its SNonce and both key holders; no MIC.
    answer->push_back(Element{eid::kRsn, Bytes(rsne->data.begin(), rsne->data.end())});
    answer->push_back(Element{eid::kMobilityDomain, Bytes(mdie->data.begin(), mdie->data.end())});
    answer->push_back(Element{eid::kFastTransition, FtBody(0, anonce, snonce, config_.bssid, r0kh)});
    return status::kSuccess;
}

uint16_t AccessPoint::FtFirstAssociation(const ParsedMgmt& f, std::vector<Element>* elements, FtFirst* first) {
    const ElementView* rsne = f.walk.Find(eid::kRsn);
    if (!Secured() || !config_.mobilityDomain || rsne == nullptr || !FtAkm(Whole(eid::kRsn, rsne->data))) {
        return status::kSuccess;   // not a fast-transition association
    }
    const Bytes mde = OwnMde();
    const ElementView* mdie = f.walk.Find(eid::kMobilityDomain);
    if (mdie == nullptr || mdie->data.size() != 3 || !std::equal(mdie->data.begin(), mdie->data.begin() + 2, mde.begin() + 2)) {
        return status::kInvalidMdie;
    }
    const Bytes r0kh = FtR0khId();
    const crypto::FtPmkR0 pmkR0 =
        crypto::DeriveFtPmkR0(pmk_, config_.ssid, config_.mobilityDomain->mdid, r0kh, f.sa.b.data());
    const crypto::FtPmkR1 pmkR1 = crypto::DeriveFtPmkR1(pmkR0, config_.bssid.b.data(), f.sa.b.data());
    const Bytes fte = FtBody(0, {}, {}, config_.bssid, r0kh);
    elements->push_back(Element{eid::kMobilityDomain, Body(mde)});
    elements->push_back(Element{eid::kFastTransition, fte});
    first->pmkR1 = pmkR1.pmkR1;
    first->pmkR1Name = pmkR1.pmkR1Name;
    first->mde = Whole(eid::kMobilityDomain, mdie->data);
    first->fte = Whole(eid::kFastTransition, fte);
    return status::kSuccess;
}

uint16_t AccessPoint::FtReassociation(const ParsedMgmt& f, const FtSession& session, std::vector<Element>* elements,
                                      Bytes* gtk, uint8_t* gtkIndex) {
    const ElementView* rsne = f.walk.Find(eid::kRsn);
    const ElementView* mdie = f.walk.Find(eid::kMobilityDomain);
    const ElementView* ftie = f.walk.Find(eid::kFastTransition);
    const Bytes mde = OwnMde();
    if (mdie == nullptr || !Same(mdie->data, Body(mde))) return status::kInvalidMdie;
    if (rsne == nullptr || ftie == nullptr || ftie->data.size() < crypto::kFtFixedBytes) return status::kInvalidFtie;
    const Bytes rsn = Whole(eid::kRsn, rsne->data), md = Whole(eid::kMobilityDomain, mdie->data),
                ft = Whole(eid::kFastTransition, ftie->data);
    const std::vector<Bytes> pmkids = wpa::RsnPmkids(rsn);
    if (pmkids.size() != 1 || pmkids[0] != session.pmkR1Name) return status::kInvalidPmkid;
    if (!Same(ftie->data.subspan(crypto::kFtAnonceOffset, 32), session.anonce) ||
        !Same(ftie->data.subspan(crypto::kFtSnonceOffset, 32), session.snonce)) {
        return status::kInvalidFtie;
    }
    if (!crypto::FtMicValid(session.ptk.kck, f.sa.b.data(), config_.bssid.b.data(), crypto::kFtSeqReassocRequest, rsn,
                            md, ft)) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.ftMicRefused++;
        return status::kInvalidFtie;
    }
    {
        std::lock_guard<std::mutex> k(keyMu_);
        *gtk = gtk_;
        *gtkIndex = gtkIndex_;
    }
    // The GTK subelement: key info (the key id), key length, RSC (0), the
    // key wrapped under the KEK (padded as the key data of an EAPOL-Key frame).
    Bytes plain = *gtk;
    if (plain.size() % 8 != 0 || plain.size() < 16) {
        plain.push_back(0xDD);
        while (plain.size() % 8 != 0 || plain.size() < 16) plain.push_back(0);
    }
    const Bytes wrapped = crypto::AesKeyWrap(session.ptk.kek, plain);
    Bytes sub = {crypto::kFtSubGtk, (uint8_t)(2 + 1 + 8 + wrapped.size()), (uint8_t)(*gtkIndex & 3), 0,
                 (uint8_t)gtk->size()};
    sub.resize(sub.size() + 8, 0);
    sub.insert(sub.end(), wrapped.begin(), wrapped.end());
    const Bytes ourRsn = wpa::RsnWithPmkid(apRsnElement_, session.pmkR1Name);
    const Bytes fteOut =
        Whole(eid::kFastTransition, FtBody(3, session.anonce, session.snonce, config_.bssid, session.r0khId, sub));
    auto signedFte = crypto::FtWithMic(session.ptk.kck, f.sa.b.data(), config_.bssid.b.data(),
                                       crypto::kFtSeqReassocResponse, ourRsn, mde, fteOut);
    if (ourRsn.empty() || !signedFte) return status::kUnspecified;
    elements->push_back(Element{eid::kRsn, Body(ourRsn)});
    elements->push_back(Element{eid::kMobilityDomain, Body(mde)});
    elements->push_back(Element{eid::kFastTransition, Body(*signedFte)});
    return status::kSuccess;
}

}  // namespace sim::air
