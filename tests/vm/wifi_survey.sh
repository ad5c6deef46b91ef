#!/usr/bin/env bash
# needs: mac80211_hwsim
# The site survey over the air: five access points, each on a simulated radio in a namespace of
# its own (open; WPA2-PSK sending at 10 dBm; WPA3-SAE with a management cipher its RSN element
# names; a 5 GHz VHT network whose vendor elements name the device and count its stations; a
# hidden WPA2 network), and the router's own radio, named wlan0 in its namespace, where the
# `site_survey wlan0` tool (the program under that name) scans. Every network must be in the
# survey file and in the printed lines with its name (or "hidden"), channel, frequency, security
# words, width and feature flags and vendor data, and the signal and noise the kernel itself
# reports (`iw dev wlan0 scan dump`, `iw dev wlan0 survey dump`).
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

# The program's files (/tmp/site_survey, the store) stay in this mount namespace; the program
# itself may live under /tmp, so a copy goes where the new /tmp does not hide it.
bindir=$(mktemp -d -p /run)
at_exit "rm -rf '$bindir'"
cp "$SERVICE_BIN" "$bindir/service"
ln -s service "$bindir/site_survey"
mount -t tmpfs none /tmp
mkdir -p "$scratch" /tmp/nvram

radios_load 6
aps=(open wpa2 sae vendor hidden)
for a in "${aps[@]}"; do station_add "$a"; done
station_add router

# MikroTik's element (device name "tower-east", its flag 0x04 in byte 8) and Broadcom's (five
# stations, its flag 0x80 in byte 6).
mikrotik=dd1e000c4200000000010400000000000000000a746f7765722d656173740000
broadcom=dd09001018020500800000
declare -A conf=(
  [open]="ssid=survey-open
hw_mode=g
channel=1"
  [wpa2]="ssid=survey-wpa2
hw_mode=g
channel=6
ieee80211n=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=correct-horse-battery"
  [sae]="ssid=survey-sae
hw_mode=g
channel=11
wpa=2
wpa_key_mgmt=SAE
rsn_pairwise=CCMP
ieee80211w=2
group_mgmt_cipher=BIP-GMAC-256
sae_password=correct-horse-battery"
  [vendor]="ssid=survey-vendor
hw_mode=a
channel=36
ieee80211n=1
ieee80211ac=1
ht_capab=[HT40+][SHORT-GI-40]
vht_capab=[SHORT-GI-80]
vht_oper_chwidth=1
vht_oper_centr_freq_seg0_idx=42
vendor_elements=$mikrotik$broadcom"
  [hidden]="ssid=survey-hidden
ignore_broadcast_ssid=1
beacon_int=25
hw_mode=g
channel=9
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=correct-horse-battery"
)
for a in "${aps[@]}"; do
  printf 'interface=%s\ndriver=nl80211\nctrl_interface=%s\ncountry_code=DE\nieee80211d=1\n%s\n' \
    "${station_if[$a]}" "$scratch/$a-ctrl" "${conf[$a]}" >"$scratch/$a.conf"
  show_on_failure "$scratch/$a.log"
  on "$a" hostapd -B -P "$scratch/$a.pid" -f "$scratch/$a.log" "$scratch/$a.conf" >/dev/null ||
    fail "hostapd of $a did not start"
done
for a in "${aps[@]}"; do
  wait_for 20 file_has "$scratch/$a.log" AP-ENABLED || fail "the access point $a was not enabled"
done

# A weaker transmitter: its signal must differ from the others'.
on wpa2 iw dev "${station_if[wpa2]}" set txpower fixed 1000 || fail "cannot set wpa2's power"
on router ip link set wlan0 up || fail "cannot bring the router's wlan0 up"
show_on_failure "$scratch/survey.err" "$scratch/trace"
t0=$(now_us)
# Only beacons show the hidden network (it answers no probe): it sends one every 25 ms, and the
# kernel keeps what earlier scans found, so a scan that misses it is followed by another.
for try in 1 2 3; do
  rc=0
  on router env SERVICE_TRACE="$scratch/trace" "$bindir/site_survey" wlan0 \
    >"$scratch/survey.out" 2>"$scratch/survey.err" || rc=$?
  [ $rc = 0 ] || fail "site_survey exited with $rc"
  missed=()
  for a in "${aps[@]}"; do
    file_has "$scratch/survey.err" "BSSID[${station_mac[$a]}]" || missed+=("$a")
  done
  [ ${#missed[@]} = 0 ] && break
  echo "scan $try missed: ${missed[*]}"
done
echo "site_survey took $((($(now_us) - t0) / 1000)) ms ($try scans)"
cp /tmp/site_survey "$scratch/site_survey"
on router iw dev wlan0 scan dump >"$scratch/scan.txt" 2>&1 || fail "iw scan dump failed"
on router iw dev wlan0 survey dump >"$scratch/kernel-survey.txt" 2>&1 || fail "iw survey dump failed"
file_has "$scratch/trace" "exec iw dev wlan0 scan >/dev/null" || fail "the trace shows no scan"
file_has "$scratch/trace" "nl80211 dump 50 " || fail "the trace shows no survey request"

macs=()
for a in "${aps[@]}"; do macs+=("$a=${station_mac[$a]}"); done
python3 - "$scratch" "${macs[@]}" <<'EOF' || fail "the survey does not show the access points as they are"
import re, struct, sys

scratch = sys.argv[1]
mac = dict(a.split("=", 1) for a in sys.argv[2:])
data = open(f"{scratch}/site_survey", "rb").read()
err = open(f"{scratch}/survey.err", encoding="latin-1").read()
bad = []
if len(data) != 256 * 248:
    sys.exit(f"the survey file has {len(data)} bytes, not 63488")

def text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")

records = {}
for i in range(256):
    r = data[i * 248:(i + 1) * 248]
    (chan, freq, signal, noise, beacon, cap, extcap) = struct.unpack_from("<HHhhHHH", r, 52)
    if freq == 0:
        if r.strip(b"\0"):
            bad.append(f"record {i} is unused but not all zero")
        continue
    (rate,) = struct.unpack_from("<I", r, 196)
    active, busy = struct.unpack_from("<QQ", r, 208)
    (numsta,) = struct.unpack_from("<h", r, 224)
    records[text(r[33:51])] = dict(index=i, ssid=text(r[0:33]), chan=chan, freq=freq,
        signal=signal, noise=noise, extcap=extcap, words=set(filter(None, text(r[66:194]).split(" "))),
        rate=rate, active=active, busy=busy, numsta=numsta, name=text(r[226:242]))

# What the kernel says of each network and channel.
kernel, bss = {}, None
for line in open(f"{scratch}/scan.txt"):
    m = re.match(r"BSS ([0-9a-f:]{17})", line)
    if m:
        bss = kernel.setdefault(m.group(1), {})
    m = re.search(r"signal: (-?[0-9.]+) dBm", line)
    if m and bss is not None:
        bss["signal"] = int(float(m.group(1)))
noise_of, freq = {}, None
for line in open(f"{scratch}/kernel-survey.txt"):
    m = re.search(r"frequency:\s+(\d+) MHz", line)
    if m:
        freq = int(m.group(1))
    m = re.search(r"noise:\s+(-?\d+) dBm", line)
    if m and freq:
        noise_of[freq] = int(m.group(1))

CCMP_PSK = {"CCMP", "PSK2"}
want = {
    "open": dict(ssid="survey-open", ch=1, freq=2412, words=set(), width=0, extcap=0),
    "wpa2": dict(ssid="survey-wpa2", ch=6, freq=2437, words={"HT20"} | CCMP_PSK, width=0x10,
                 extcap=0x02, signal=-40),
    "sae": dict(ssid="survey-sae", ch=11, freq=2462, words={"CCMP", "SAE/PSK3", "AES-256-GMAC"},
                width=0, extcap=0),
    "vendor": dict(ssid="survey-vendor", ch=36, freq=5180, words={"HT40SGI", "VHT80SGI"},
                   width=0x31, extcap=0x3e, numsta=5, name="tower-east"),
    "hidden": dict(ssid="", ch=9, freq=2452, words=CCMP_PSK, width=0, extcap=0),
}
for ap, w in want.items():
    r = records.get(mac[ap])
    if r is None:
        bad.append(f"{ap} ({mac[ap]}) is not in the survey file")
        continue
    got = dict(ssid=r["ssid"], ch=r["chan"] & 0xff, freq=r["freq"], words=r["words"],
               width=r["chan"] >> 8, extcap=r["extcap"], numsta=r["numsta"], name=r["name"],
               signal=r["signal"])
    for k, v in w.items():
        if got[k] != v:
            bad.append(f"{ap}: {k} is {got[k]!r}, not {v!r}")
    if "numsta" not in w and r["numsta"] != -1:
        bad.append(f"{ap}: numsta is {r['numsta']}, not -1")
    k = kernel.get(mac[ap], {})
    if k.get("signal") is None or r["signal"] != k["signal"]:
        bad.append(f"{ap}: signal {r['signal']} dBm, the kernel says {k.get('signal')}")
    if r["noise"] != noise_of.get(r["freq"], -95):
        bad.append(f"{ap}: noise {r['noise']} dBm, the kernel's survey says {noise_of.get(r['freq'])}")
    # The printed line of the record.
    shown = "hidden" if not w["ssid"] else w["ssid"]
    quality = 100 if r["active"] == 0 else max(0, 100 - r["busy"] * 100 // r["active"])
    line = (f"[{r['index']:2d}] SSID[{shown:>20s}] BSSID[{mac[ap]}] "
            f"channel[{w['ch']:2d}/{r['chan']:4d}] frequency[{w['freq']:4d}] numsta[{r['numsta']}] "
            f"rssi[{r['signal']}] noise[{r['noise']}] active[{r['active']}] busy[{r['busy']}] "
            f"quality[{quality}] ")
    if line not in err:
        bad.append(f"{ap}: no line {line!r}")
    print(f"  {ap}: {line.strip()} enc[{' '.join(sorted(r['words']))}] extcap[0x{r['extcap']:02X}]")
if bad:
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
EOF
echo "wifi_survey: five access points found with their names, channels, security and signal"
