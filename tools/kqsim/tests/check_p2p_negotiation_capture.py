#!/usr/bin/env python3
"""What a GO negotiation says is what the group then does on the air, read
by tshark from kqsim p2p connect captures: with the driver as group owner
(the peer joins) and as client (the peer owns the group), in p2p.json and
in the searching world.  The Operating Channel of the confirmation the
driver sends is the channel the group's beacons name; the Intended P2P
Interface Address of the driver's request is the address its role port then
uses (the group's BSSID, or the client's association request's source);
tshark finds nothing malformed in any frame.

  check_p2p_negotiation_capture.py KQSIM WORLD_DIR OUT_DIR
"""
import os
import subprocess
import sys

kqsim, worlds, out = sys.argv[1], sys.argv[2], sys.argv[3]

# name, world, peer, our intent, the driver owns the group
RUNS = [
    ("go", "p2p.json", "phone", "7", True),
    ("client", "p2p.json", "phone", "0", False),
    ("go_searching", "p2p-search.json", "speaker", "7", True),
    ("client_searching", "p2p-search.json", "camera", "0", False),
]
GO_NEG_REQ, GO_NEG_CONF = "0", "2"


def fields(pcap, flt, *names):
    args = ["tshark", "-r", pcap, "-Y", flt, "-T", "fields", "-E", "separator=,"]
    for n in names:
        args += ["-e", n]
    run = subprocess.run(args, capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit("tshark failed on %s: %s" % (pcap, run.stderr.decode()[-500:]))
    return [l.split(",") for l in run.stdout.decode().splitlines() if l.strip()]


failures = []
for name, world, peer, intent, we_go in RUNS:
    pcap = os.path.join(out, "p2p_negotiation_%s.pcap" % name)
    args = [kqsim, "p2p", "connect", peer, "--intent", intent, "--hold", "0", "--world", os.path.join(worlds, world),
            "--pcap", pcap]
    run = subprocess.run(args, capture_output=True, timeout=120)
    if run.returncode != 0:
        failures.append("%s: kqsim failed:\n%s" % (name, run.stdout.decode()[-2000:]))
        continue
    bad = fields(pcap, "_ws.malformed || _ws.expert.severity == error", "frame.number", "wlan.fc.type_subtype")
    if bad:
        failures.append("%s: %d malformed frame(s), the first %s" % (name, len(bad), bad[:3]))
    peer_address = fields(pcap, "wifi_p2p.public_action.subtype == 1", "wlan.sa")
    if not peer_address:
        failures.append("%s: no GO negotiation response on the air" % name)
        continue
    peer_address = peer_address[0][0]
    req = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (GO_NEG_REQ, peer_address), "wlan.sa",
                 "wifi_p2p.intended_interface_addr")
    conf = fields(pcap, "wifi_p2p.public_action.subtype == %s && wlan.da == %s" % (GO_NEG_CONF, peer_address),
                  "wifi_p2p.operating_channel.channel_number")
    if not req or not conf:
        failures.append("%s: the driver's request or confirmation is not on the air" % name)
        continue
    device, intended = req[-1]
    channel = conf[-1][0]
    if we_go:
        beacons = fields(pcap, "wlan.fc.type_subtype == 8 && wlan.bssid == %s" % intended, "wlan_radio.channel")
        if not beacons:
            failures.append("%s: no beacon from the Intended Interface Address %s (device %s)" % (name, intended, device))
        elif {b[0] for b in beacons} != {channel}:
            failures.append("%s: the confirmation names channel %s, the group beacons on %s" %
                            (name, channel, sorted({b[0] for b in beacons})))
    else:
        assoc = fields(pcap, "wlan.fc.type_subtype == 0", "wlan.sa", "wlan.bssid")
        if not assoc:
            failures.append("%s: the client sent no association request" % name)
            continue
        if assoc[-1][0] != intended:
            failures.append("%s: the client associates from %s, the request named %s" % (name, assoc[-1][0], intended))
        bssid = assoc[-1][1]
        beacons = fields(pcap, "wlan.fc.type_subtype == 8 && wlan.bssid == %s" % bssid, "wlan_radio.channel")
        if not beacons or {b[0] for b in beacons} != {channel}:
            failures.append("%s: the confirmation names channel %s, the peer's group beacons on %s" %
                            (name, channel, sorted({b[0] for b in beacons})))

if failures:
    sys.exit("\n".join(failures))
print("p2p negotiation captures: %d runs agree with their groups" % len(RUNS))
