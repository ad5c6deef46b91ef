// The QoS library (platform/qos/qos.cpp): the shaping tree of tc classes on each shaped device,
// the client classes, the packet marks of the levels and classes and the tc filters that read
// them back, the per-client service rules of the mangle table, and the peer-to-peer and nDPI
// risk names those rules know.
//
// The tree, on every device that init_qos is given (the WAN interface, the download device and,
// in LAN mode, the LAN device), each at its own link rate:
//
//   1:     root qdisc, htb or hfsc, unclassified traffic goes to 1:30
//   1:1    the link, rate = ceil = the link rate
//   1:100  maximum (small control packets)     1:10 premium    1:20 express
//   1:30   standard (the default)              1:40 bulk
//   1:k    a client class (k = 210, 220, ...), with its own rate, and below it
//          1:k+1 premium, 1:k+2 express, 1:k+3 standard (the client's default), 1:k+4 bulk
//
// Each leaf class has a leaf qdisc of the discipline given (sfq, codel, fq_codel,
// fq_codel_fast, pie, cake). Class and handle numbers are written as decimal digits, which tc
// reads as hexadecimal: the text is the name, the same in the classes, the filters and the
// CLASSIFY targets.
//
// Marks: level or class N is the mark N in the QoS bits of the packet mark (0x0000ffff, see
// get_NFServiceMark), so qos_nfmark(N) and get_tcfmark(N) always agree. Mark 0 is "not yet
// classified".
//
// tc commands go through qos_tc. Between qos_tc_begin and qos_tc_run they are gathered and run
// as one "tc -force -batch" process: tc runs each line as it would run it alone, and with
// -force goes on after a line that fails, as single commands whose status nobody reads would.
// Outside a batch each command runs at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// --- tc commands -------------------------------------------------------------------------------
void qos_tc_begin();
// One tc command, its words without "tc". Each word must be a plain tc word (letters, digits,
// ".", ":", "/", "_", "-", "+"; no blank, quote or "#"), or the command is logged and left out.
void qos_tc(const std::vector<std::string>& words);
// Runs the gathered commands (nothing when there are none) and ends the batch; the status of tc.
int qos_tc_run();

// --- The tree ----------------------------------------------------------------------------------
// type "htb" or "hfsc"; uplink and downlink in kbit/s; wan the WAN interface or "xx" for none;
// imq the download device; aqd the leaf discipline; lan_imq the LAN device or nullptr. Returns
// 0, or -1 when the rates or names are unfit (nothing is changed then).
int init_qos(const char* type, int uplink, int downlink, const char* wan, int mtu, const char* imq,
             const char* aqd, const char* lan_imq);
// Removes the trees (and the WAN's ingress redirect) from the devices; "xx" and nullptr skipped.
void deinit_qos(const char* wan, const char* imq, const char* lan_imq);
// Small TCP acknowledgements on the WAN go to 1:100 ahead of everything else.
void init_ackprio(const char* wan);
// Download shaping without IMQ: what arrives on dev gets its connection's mark back (the mangle
// rules run later, and the mark lives on the connection) and is redirected to the IFB device
// to, where the tree shapes it on its way out.
void qos_ingress_redirect(const char* dev, const char* to);
// The classes of client class k on every device of the tree: up and down in kbit/s for the WAN
// side and the download side (0: no limit of its own), lanrate for the LAN device (0: up),
// level the level whose priority the client's class has among the level classes (0: standard).
// 0, or -1 when k is no client class number or no tree is made.
int add_client_classes(int k, int up, int down, int lanrate, int level);
// The class a client's service of the given level goes to: k+1 (levels 100, 10), k+2 (20),
// k+3 (30, and anything else), k+4 (40).
int qos_client_class(int k, int level);

// --- Marks -------------------------------------------------------------------------------------
// The mark text "0xN/0xffff" of level or class N; nullptr (buf "") outside 0..65535.
const char* qos_nfmark(char* buf, size_t size, long level);
// The two words after "match mark" in a u32 filter for level N: part 1 the value, part 2 the
// mask. buf holds at least 16 bytes; "" for an unfit level or part.
const char* get_tcfmark(char* buf, long level, int part);

// --- Service rules of a client (mangle table, single iptables commands) ------------------------
// type is read by substring: "tcp", "udp", "both" (ports "a" or "a:b"), "dpi" (nDPI protocol of
// that name), "risk" (nDPI risk of that name), "p2p" (ipp2p network of that name). Only packets
// still at mark 0 are marked, with the client's class for the level. Refused values are logged.
void add_client_mac_srvfilter(const char* name, const char* type, const char* ports, int level,
                              int k, const char* mac);
void add_client_ip_srvfilter(const char* name, const char* type, const char* ports, int level,
                             int k, const char* address);
// Inside a device's chain (FILTER_<dev>_IN or FILTER_<dev>_OUT).
void add_client_dev_srvfilter(const char* name, const char* type, const char* ports, int level,
                              int k, const char* chain);
// Whether the srvfilter calls add the IPv6 copies of their rules too (ip6tables); off at first.
void qos_set_ipv6(bool on);

// --- Peer-to-peer networks and nDPI risks ----------------------------------------------------
// The ipp2p option of a peer-to-peer network name, case ignored; nullptr when there is none.
const char* qos_p2p_option(const char* name);
// The nDPI risk number and the protocol it is checked on; 0 and nullptr for an unknown name.
int get_risk_by_name(const char* name);
const char* get_dep_by_name(const char* name);
