#!/usr/bin/env python3
"""kqsim iperf's capture shows the frames as a real channel spaces them:
every UDP datagram to the peer carries VHT MCS 7, 2 streams, 80 MHz, short
GI in radiotap (650 Mbit/s: the rate the chip model picks for the open
5 GHz link at -63 dBm), datagrams follow one another no closer than the
112 us their exchange holds the channel (a 1534-byte PSDU: 44 us of VHT
preamble, 6 symbols of 3.6 us rounded to 24 us, SIFS 16 us, a 28 us
acknowledgement at 24 Mbit/s), back to back most of the time, and the
beacons go at the band's 6 Mbit/s; tshark finds nothing malformed.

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
                                      "-e", "wlan_radio.data_rate", "-e", "radiotap.mactime")]
if len(rows) < 100:
    sys.exit("only %d datagrams in the capture" % len(rows))
problems = []
# MCS, streams, bandwidth 4 (80 MHz), short GI, rate.
rates = collections.Counter(tuple(r[:5]) for r in rows)
if set(rates) != {("7", "2", "4", "1", "650")}:
    problems.append("datagram rates %s, not VHT MCS 7 2 streams 80 MHz short GI (650 Mbit/s) only" % dict(rates))
times = [int(r[5]) for r in rows]
gaps = [b - a for a, b in zip(times, times[1:])]
if min(gaps) < 112:
    problems.append("two datagrams %d us apart, closer than the 112 us an exchange takes" % min(gaps))
common = collections.Counter(gaps).most_common(1)[0]
if common[0] != 112 or common[1] < len(gaps) // 2:
    problems.append("the datagrams are mostly %d us apart (%d of %d), not back to back at 112 us" %
                    (common[0], common[1], len(gaps)))
beacons = collections.Counter(tshark("-Y", "wlan.fc.type_subtype == 8", "-T", "fields", "-e", "radiotap.datarate"))
if not beacons or set(beacons) - {"1", "6"}:
    problems.append("beacon rates %s, not the basic rates" % dict(beacons))
if problems:
    sys.exit("\n".join(problems))
print("%d datagrams at VHT MCS 7, %d us apart at least, %d of %d gaps back to back" %
      (len(rows), min(gaps), common[1], len(gaps)))
