// The access point's receive path for aggregated and fragmented frames of
// its clients: A-MSDU subframes (split by the chip) go up one MSDU each with
// the subframe's destination, fragments are joined into one frame; the
// length checks and the guards against forged subframes and mixed
// fragments are those of the station side.  One table, each row sent over
// the air by associated clients (an A-MSDU straight into the receive ring
// as the chip splits it: the chip model's air path hands frames whole) and
// judged by what reaches the host.
#include "ap/ap_peers_fixture.h"
#include "sim/chip/Kq5210RxData.h"

namespace kqtest {
namespace {

using sim::air::ClientStation;
using sim::air::MacAddress;

const MacAddress kDs{{0x02, 0x77, 0, 0, 0, 1}};     // a host behind the access point
const MacAddress kDs2{{0x02, 0x77, 0, 0, 0, 2}};

Bytes Llc(const Bytes& payload) {
    Bytes b = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
void Put16(Bytes& f, uint16_t v) {
    f.push_back((uint8_t)v);
    f.push_back((uint8_t)(v >> 8));
}
void PutMac(Bytes& f, const MacAddress& m) { f.insert(f.end(), m.b.begin(), m.b.end()); }

// A data frame to the DS: QoS on `tid` when tid >= 0 (with `qosExtra` in
// its control field), sequence `seq`, fragment `frag`, More Fragments when
// `more`, the body as given.
Bytes DataFrame(const ClientStation& c, const MacAddress& a3, int tid, uint8_t qosExtra, uint16_t seq, uint8_t frag,
                bool more, const Bytes& body) {
    Bytes f;
    Put16(f, (uint16_t)((tid >= 0 ? 0x0088 : 0x0008) | 0x0100 | (more ? 0x0400 : 0)));
    Put16(f, 0);
    PutMac(f, c.Bssid());
    PutMac(f, c.Address());
    PutMac(f, a3);
    Put16(f, (uint16_t)((seq << 4) | (frag & 0xF)));
    if (tid >= 0) Put16(f, (uint16_t)((tid & 7) | qosExtra));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct Subframe {
    MacAddress da, sa;
    Bytes msdu;
    int announced = -1;   // the length field, when it lies
};
// An A-MSDU (address 3 the access point): subframes padded to 4 bytes.
Bytes Amsdu(const ClientStation& c, uint16_t seq, const std::vector<Subframe>& subs, bool more = false) {
    Bytes body;
    for (size_t i = 0; i < subs.size(); i++) {
        const Subframe& s = subs[i];
        PutMac(body, s.da);
        PutMac(body, s.sa);
        uint16_t len = (uint16_t)(s.announced >= 0 ? s.announced : (int)s.msdu.size());
        body.push_back((uint8_t)(len >> 8));
        body.push_back((uint8_t)len);
        body.insert(body.end(), s.msdu.begin(), s.msdu.end());
        if (i + 1 < subs.size())
            while (body.size() % 4 != 0) body.push_back(0);
    }
    return DataFrame(c, c.Bssid(), 0, 0x80, seq, 0, more, body);
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + (long)from, b.begin() + (long)(from + n)); }

TEST_F(ApPeersTest, AggregatedAndFragmentedFramesOfClients) {
    Open();
    ClientStation& c1 = Client(1);
    ClientStation& c2 = Client(2);
    ASSERT_FALSE(Join(c1).empty());
    ASSERT_FALSE(Join(c2).empty());
    ASSERT_TRUE(Associated(c1));
    ASSERT_TRUE(Associated(c2));

    struct Sent {
        ClientStation* c;
        Bytes frame;
    };
    struct Up {
        ClientStation* from;
        MacAddress da;
        Bytes body;   // LLC/SNAP on
    };
    struct Row {
        const char* what;
        std::vector<Sent> sent;
        std::vector<Up> up;
    };
    const Bytes m1 = Llc(Pattern(60, 1)), m2 = Llc(Pattern(33, 2)), m3 = Llc(Pattern(100, 3));
    const Bytes big = Llc(Pattern(1200, 4));      // two fragments of 604
    const Bytes huge = Llc(Pattern(2992, 5));     // three of 1,000: past 2,346
    const Bytes a = Llc(Pattern(300, 6)), b = Llc(Pattern(300, 7));
    const Bytes snapLike = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    std::vector<Row> rows = {
        {"A-MSDU of three subframes: three MSDUs, each to its own destination",
         {{&c1, Amsdu(c1, 10, {{kDs, c1.Address(), m1}, {kDs2, c1.Address(), m2}, {kDs, c1.Address(), m3}})}},
         {{&c1, kDs, m1}, {&c1, kDs2, m2}, {&c1, kDs, m3}}},
        {"A-MSDU whose last subframe announces more than it holds: the others go up",
         {{&c1, Amsdu(c1, 11, {{kDs, c1.Address(), m1}, {kDs, c1.Address(), m2, 400}})}},
         {{&c1, kDs, m1}}},
        {"A-MSDU whose first subframe names another source: every subframe dropped",
         {{&c1, Amsdu(c1, 12, {{kDs, c2.Address(), m1}, {kDs, c1.Address(), m2}})}},
         {}},
        {"plain frame with the A-MSDU bit flipped (LLC/SNAP as destination): dropped",
         {{&c1, DataFrame(c1, kDs, 0, 0x80, 13, 0, false, [&] {
               Bytes body = snapLike;
               body.insert(body.end(), {0x08, 0x00, 0, 0, 0, 0});
               body.push_back(0);
               body.push_back(40);
               Bytes p = Pattern(40, 8);
               body.insert(body.end(), p.begin(), p.end());
               return body;
           }())}},
         {}},
        {"fragmented A-MSDU: dropped",
         {{&c1, Amsdu(c1, 14, {{kDs, c1.Address(), m1}}, true)}},
         {}},
        {"two fragments: one frame with both bodies",
         {{&c1, DataFrame(c1, kDs, -1, 0, 20, 0, true, Slice(big, 0, 604))},
          {&c1, DataFrame(c1, kDs, -1, 0, 20, 1, false, Slice(big, 604, 604))}},
         {{&c1, kDs, big}}},
        {"QoS fragments: joined too",
         {{&c1, DataFrame(c1, kDs, 5, 0, 21, 0, true, Slice(big, 0, 604))},
          {&c1, DataFrame(c1, kDs, 5, 0, 21, 1, false, Slice(big, 604, 604))}},
         {{&c1, kDs, big}}},
        {"three fragments of 1,000 bytes: past 2,346, nothing up",
         {{&c1, DataFrame(c1, kDs, -1, 0, 22, 0, true, Slice(huge, 0, 1000))},
          {&c1, DataFrame(c1, kDs, -1, 0, 22, 1, true, Slice(huge, 1000, 1000))},
          {&c1, DataFrame(c1, kDs, -1, 0, 22, 2, false, Slice(huge, 2000, 1000))}},
         {}},
        {"a fragment number that skips one: the frame is dropped",
         {{&c1, DataFrame(c1, kDs, -1, 0, 23, 0, true, Slice(big, 0, 604))},
          {&c1, DataFrame(c1, kDs, -1, 0, 23, 2, false, Slice(big, 604, 604))},
          {&c1, DataFrame(c1, kDs, -1, 0, 23, 1, false, Slice(big, 604, 604))}},
         {}},
        {"a continuation of another TID: refused",
         {{&c1, DataFrame(c1, kDs, 0, 0, 24, 0, true, Slice(big, 0, 604))},
          {&c1, DataFrame(c1, kDs, 6, 0, 24, 1, false, Slice(big, 604, 604))}},
         {}},
        {"another client's fragment of the same number is not mixed in; its whole frame clears nothing",
         {{&c1, DataFrame(c1, kDs, -1, 0, 25, 0, true, Slice(a, 0, 150))},
          {&c2, DataFrame(c2, kDs, -1, 0, 25, 1, true, Slice(b, 150, 150))},
          {&c2, DataFrame(c2, kDs2, -1, 0, 26, 0, false, m2)},
          {&c1, DataFrame(c1, kDs, -1, 0, 25, 1, false, Slice(a, 150, a.size() - 150))}},
         {{&c2, kDs2, m2}, {&c1, kDs, a}}},
        {"a whole frame of the same client between its fragments drops the held part",
         {{&c1, DataFrame(c1, kDs, -1, 0, 27, 0, true, Slice(a, 0, 150))},
          {&c1, DataFrame(c1, kDs2, -1, 0, 28, 0, false, m1)},
          {&c1, DataFrame(c1, kDs, -1, 0, 27, 1, false, Slice(a, 150, a.size() - 150))}},
         {{&c1, kDs2, m1}}},
    };

    auto& dp = station->Host().Datapath();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = dp.ReceivedCount();
        for (const Sent& s : r.sent) {
            if ((s.frame[0] & 0x80) != 0 && (s.frame[24] & 0x80) != 0) {
                // An A-MSDU goes into the receive ring as the chip splits it.
                sim::RxMeta m;
                m.unicastToMe = true;
                m.channel = kChannel;
                for (auto& b : sim::BuildRxDataBuffers(s.frame, m)) station->Chip().InjectRx(0, b);
            } else {
                s.c->Send(s.frame);
            }
            Run(5);
        }
        Run();
        auto got = dp.Received();
        ASSERT_EQ(dp.ReceivedCount() - before, r.up.size());
        got.erase(got.begin(), got.end() - (long)r.up.size());
        for (size_t i = 0; i < r.up.size(); i++) {
            const Bytes& f = got[i].bytes;
            ASSERT_EQ(f.size(), 24u + r.up[i].body.size()) << "MSDU " << i;
            EXPECT_EQ(f[0], 0x08) << "MSDU " << i;   // plain data, no DS bits
            EXPECT_EQ(f[1] & 0x07, 0) << "MSDU " << i;
            EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(r.up[i].da.b.begin(), r.up[i].da.b.end()))
                << "MSDU " << i;
            EXPECT_EQ(Bytes(f.begin() + 10, f.begin() + 16),
                      Bytes(r.up[i].from->Address().b.begin(), r.up[i].from->Address().b.end()))
                << "MSDU " << i;
            EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 22), Bytes(bssid.b.begin(), bssid.b.end())) << "MSDU " << i;
            EXPECT_EQ(Bytes(f.begin() + 24, f.end()), r.up[i].body) << "MSDU " << i;
        }
    }
    // Both clients stay associated through it all.
    EXPECT_TRUE(Associated(c1));
    EXPECT_TRUE(Associated(c2));
}

}  // namespace
}  // namespace kqtest
