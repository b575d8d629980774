#!/usr/bin/env python3
"""kqsim iperf's capture shows the frames as a real channel spaces them:
every UDP datagram to the peer carries VHT MCS 7, 2 streams, 80 MHz, short
GI in radiotap (650 Mbit/s: the rate the chip model picks for the open
5 GHz link at -63 dBm) and, once the block-ack agreement stands (an ADDBA
request and response, category 3), goes in an A-MPDU that radiotap's
A-MPDU status names: mostly 64 QoS data MPDUs (1536 bytes with the FCS)
with the last one marked, their sequence numbers in order.  An A-MPDU of
64 is a 98,560-byte PSDU (a 4-byte delimiter before each MPDU): 44 us of VHT
preamble and 337 symbols of 3.6 us rounded to 1216 us, SIFS 16 us and a
32 us block ack at 24 Mbit/s, 1308 us in all, so the A-MPDUs follow one
another no closer than that, back to back most of the time; the beacons go
at the band's 6 Mbit/s; tshark finds nothing malformed.

  check_airtime_capture.py KQSIM PCAP
"""
import collections
import subprocess
import sys

kqsim, pcap = sys.argv[1], sys.argv[2]
run = subprocess.run([kqsim, "iperf", "KqGuest", "--seconds", "0.05", "--pcap", pcap], capture_output=True, timeout=60)
if run.returncode != 0:
    sys.exit("kqsim iperf failed:\n" + run.stdout.decode()[-2000:])


def tshark(*args):
    out = subprocess.run(["tshark", "-r", pcap] + list(args), capture_output=True, timeout=60)
    return [l for l in out.stdout.decode().splitlines() if l.strip()]


bad = tshark("-Y", "_ws.malformed")
if bad:
    sys.exit("%d frame(s) malformed:\n%s" % (len(bad), "\n".join(bad[:10])))
rows = [l.split("\t") for l in tshark("-Y", "udp.dstport == 5001", "-T", "fields", "-e", "radiotap.vht.mcs.0",
                                      "-e", "radiotap.vht.nss.0", "-e", "radiotap.vht.bw", "-e", "radiotap.vht.gi",
                                      "-e", "wlan_radio.data_rate", "-e", "radiotap.mactime",
                                      "-e", "radiotap.ampdu.reference", "-e", "radiotap.ampdu.flags.last",
                                      "-e", "wlan.seq", "-e", "wlan.fc.type_subtype")]
if len(rows) < 1000:
    sys.exit("only %d datagrams in the capture" % len(rows))
problems = []
# MCS, streams, bandwidth 4 (80 MHz), short GI, rate.
rates = collections.Counter(tuple(r[:5]) for r in rows)
if set(rates) != {("7", "2", "4", "1", "650")}:
    problems.append("datagram rates %s, not VHT MCS 7 2 streams 80 MHz short GI (650 Mbit/s) only" % dict(rates))
if {r[9] for r in rows} != {"0x0028"}:
    problems.append("datagram subtypes %s, not QoS data only" % sorted({r[9] for r in rows}))
addba = tshark("-Y", "wlan.fixed.category_code == 3", "-T", "fields", "-e", "wlan.fixed.action_code")
if addba[:2] != ["0x00", "0x01"]:
    problems.append("block-ack action frames %s, not an ADDBA request and its response" % addba)
# The A-MPDUs by reference, in the order they went.
ampdus = collections.OrderedDict()
for r in rows:
    if r[6]:
        ampdus.setdefault(r[6], []).append(r)
sizes = collections.Counter(len(a) for a in ampdus.values())
if not ampdus or sizes.most_common(1)[0][0] != 64:
    problems.append("A-MPDU sizes %s, not mostly 64 MPDUs" % dict(sizes))
for ref, a in ampdus.items():
    if [m[7] for m in a] != ["0"] * (len(a) - 1) + ["1"] or len({m[5] for m in a}) != 1:
        problems.append("A-MPDU %s: last-subframe flags %s, start times %s" % (ref, [m[7] for m in a],
                                                                            sorted({m[5] for m in a})))
        break
seqs = [int(r[8]) for r in rows]
if any(b != (a + 1) % 4096 for a, b in zip(seqs, seqs[1:])):
    problems.append("sequence numbers out of order")
starts = [int(a[0][5]) for a in ampdus.values() if len(a) == 64]
gaps = [b - a for a, b in zip(starts, starts[1:])]
if not gaps or min(gaps) < 1308:
    problems.append("two A-MPDUs %s us apart, closer than the 1308 us an exchange of 64 takes" % (min(gaps) if gaps else None))
common = collections.Counter(gaps).most_common(1)[0] if gaps else (0, 0)
if common[0] != 1308 or common[1] < len(gaps) // 2:
    problems.append("the A-MPDUs of 64 are mostly %d us apart (%d of %d), not back to back at 1308 us" %
                    (common[0], common[1], len(gaps)))
beacons = collections.Counter(tshark("-Y", "wlan.fc.type_subtype == 8", "-T", "fields", "-e", "radiotap.datarate"))
if not beacons or set(beacons) - {"1", "6"}:
    problems.append("beacon rates %s, not the basic rates" % dict(beacons))
if problems:
    sys.exit("\n".join(problems))
print("%d datagrams at VHT MCS 7 in %d A-MPDUs, %d of %d gaps back to back at 1308 us" %
      (len(rows), len(ampdus), common[1], len(gaps)))
