#!/usr/bin/env python3
"""kqsim ap's test traffic is real IP: in the capture, opened with the
passphrase, every data frame decrypts to an IPv4 UDP datagram with good IP
and UDP checksums, and tshark finds nothing malformed.

  check_ap_capture.py KQSIM PCAP
"""
import subprocess
import sys

kqsim, pcap = sys.argv[1], sys.argv[2]
ssid, passphrase = "KqSoftAp", "kq-soft-ap"
run = subprocess.run([kqsim, "ap", ssid, "--passphrase", passphrase, "--channel", "6", "--hold", "0.3", "--pcap", pcap],
                     capture_output=True, timeout=60)
if run.returncode != 0:
    sys.exit("kqsim ap failed:\n" + run.stdout.decode()[-2000:])
keys = ["-o", "wlan.enable_decryption:TRUE", "-o", 'uat:80211_keys:"wpa-pwd","%s:%s"' % (passphrase, ssid),
        "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE"]


def tshark(*args):
    out = subprocess.run(["tshark", "-r", pcap] + keys + list(args), capture_output=True, timeout=60)
    return [l for l in out.stdout.decode().splitlines() if l.strip()]


bad = tshark("-Y", "_ws.malformed || _ws.expert.severity >= warning")
if bad:
    sys.exit("%d frame(s) malformed or warned about:\n%s" % (len(bad), "\n".join(bad[:10])))
udp = tshark("-Y", "udp", "-T", "fields", "-e", "ip.checksum.status", "-e", "udp.checksum.status")
if len(udp) < 12:
    sys.exit("only %d UDP datagram(s) in the decrypted capture" % len(udp))
wrong = [l for l in udp if l.split() != ["1", "1"]]
if wrong:
    sys.exit("%d datagram(s) with a bad checksum" % len(wrong))
data = tshark("-Y", "wlan.fc.type == 2 && !eapol && !(wlan.fc.type_subtype == 0x24) && !(wlan.fc.type_subtype == 0x2c)",
              "-T", "fields", "-e", "ip.proto")
not_ip = [l for l in data if l.strip() != "17"]
if not_ip:
    sys.exit("%d data frame(s) that are not UDP over IPv4" % len(not_ip))
print("check_ap_capture: %d UDP datagram(s), checksums good, nothing malformed" % len(udp))
