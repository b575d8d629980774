// A whole simulated station in a world: the world's air with its access
// points beaconing, the platform and registry the world names, the KQ5210
// model in its slot with the firmware's scan engine on the air, and the WDI
// host with the driver loaded.  The runner and the end-to-end tests build on it.
//
// Used from one (host) thread; members are built in the order they depend on
// each other and torn down in reverse.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "sim/chip/Kq5210Ageing.h"
#include "sim/chip/Kq5210Beacon.h"
#include "sim/chip/Kq5210Cipher.h"
#include "sim/chip/Kq5210Link.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"
#include "sim/host/HostAp.h"
#include "sim/host/HostContract.h"
#include "sim/host/HostFt.h"
#include "sim/chip/Kq5210Wake.h"
#include "sim/host/HostSupplicant.h"
#include "sim/host/ScanResults.h"
#include "sim/host/SimConnection.h"
#include "sim/host/SimHost.h"
#include "sim/world/SimWorld.h"

namespace sim {

class SimStation {
public:
    // WDI's normal time for a scan task.
    static constexpr int64_t kScanTime100ns = 4LL * 10000000;

    explicit SimStation(const World& world);
    ~SimStation();   // closes and unloads when still open
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    bool StartCapture(const std::string& path, std::string* error);
    // False (with the reason) when the capture could not be written whole.
    bool StopCapture(std::string* error = nullptr);

    // The platform, the world's registry values, load, allocate and open.
    NDIS_STATUS Open();
    bool IsOpen() const { return open_; }
    // Close, free and unload; returns the pool tags still allocated (each
    // also filed as a "leak" report).  closeStatus gets the close's status.
    int Close(NDIS_STATUS* closeStatus = nullptr);

    // The scan task: sends it and waits for its completion (the host files a
    // report when it takes longer than the scan time and the host's slack).
    struct ScanOutcome {
        RequestResult request;
        std::optional<IndicationRecord> completion;
        int64_t elapsed100ns = 0;   // virtual time from the request to the completion
    };
    ScanOutcome Scan(const WDI_TASK_SCAN_PARAMETERS& params);
    // A wildcard active scan of every channel.
    static WDI_TASK_SCAN_PARAMETERS WildcardScan();
    // OID_WDI_GET_BSS_ENTRY_LIST and the entries it indicated, in the driver's order.
    std::vector<ScanResult> QueryBssList(std::vector<std::string>* errors = nullptr);

    SimHost& Host() { return host_; }
    Kq5210& Chip() { return *chip_; }
    Kq5210Scan& Firmware() { return *firmware_; }
    // The firmware's watch over the connected access point (beacon loss, link quality).
    Kq5210Link& Link() { return *link_; }
    // The firmware's beacon engine: sends the beacon of an access point the
    // driver runs.
    Kq5210Beacon& Beacon() { return *beacon_; }
    // The firmware's watch over the clients of an access point the driver runs.
    Kq5210Ageing& Ageing() { return *ageing_; }
    // The chip's cipher engine: keeps the driver's keys and decrypts what
    // the radio hears before it reaches the receive ring.
    Kq5210Cipher& Cipher() { return *cipher_; }
    // The firmware's wake-on-WLAN: what the driver programmed for the sleep,
    // the offloads' answers and the platform wake signal.
    Kq5210Wake& Wake() { return *wake_; }
    WorldAir& Air() { return air_; }
    const World& GetWorld() const { return world_; }

    // The create-port task as a host sends it after the open: a station
    // port (the station's operation-mode value for the host's NDIS version)
    // on NDIS port `ndisPort`, with `mac` when given.  Waits for the
    // completion and keeps the port it names.
    struct PortOutcome {
        RequestResult request;
        std::optional<IndicationRecord> completion;
        NDIS_STATUS headerStatus = NDIS_STATUS_FAILURE;   // the completion's header status
        bool decoded = false;                             // its port attributes parsed
        USHORT portNumber = 0;
        std::array<uint8_t, 6> mac{};
    };
    PortOutcome CreatePort(USHORT opMode = (USHORT)WdiOpModeValue(HostRole::Station), ULONG ndisPort = 0,
                           const uint8_t* mac = nullptr);
    // The delete-port task for `portNumber`.
    PortOutcome DeletePort(USHORT portNumber);
    // The station port Open() created (empty when that failed).
    const std::optional<PortOutcome>& StationPort() const { return stationPort_; }
    // WDI's normal time for the port tasks.
    static constexpr int64_t kPortTaskTime100ns = 5LL * 10000000;

    // ---- the connection (see SimConnection.h) ----
    // WDI's time for a connect or roam task (the driver's connection-start
    // and completion time-outs, 9 s each, end a connection that stalls) and
    // for a disconnect or dot11 reset.
    static constexpr int64_t kConnectTime100ns = 20LL * 10000000;
    static constexpr int64_t kDisconnectTime100ns = 5LL * 10000000;
    // The host's 4-way handshake after a WPA2-PSK association.
    struct KeysOutcome {
        SupplicantState state = SupplicantState::Failed;
        std::string error;              // why it failed
        size_t keysInstalled = 0;       // add-key properties that succeeded
        int64_t elapsed100ns = 0;       // from the connect completion to the keys installed
        // The driver refused a key and the host disconnected (its status).
        std::optional<NDIS_STATUS> hostDisconnect;
    };
    struct TaskOutcome {
        RequestResult request;
        std::optional<IndicationRecord> completion;
        NDIS_STATUS headerStatus = NDIS_STATUS_FAILURE;
        ConnectionEvents events;        // the connection indications since the request
        int64_t elapsed100ns = 0;
        std::optional<KeysOutcome> keys;   // a connect with a passphrase that associated
        // WPA3-SAE (auth kAuthSae): the host's part of the SAE exchange.
        struct SaeOutcome {
            bool done = false;
            std::string error;
            int tokensUsed = 0;
            std::vector<uint8_t> pmkid;
        };
        std::optional<SaeOutcome> sae;
    };
    // The host's limit for the 4-way handshake after the connect completion,
    // and how long after its last message the host opens its port for data.
    static constexpr int64_t kHandshakeTime100ns = 10LL * 10000000;
    static constexpr int64_t kPortOpenDelay100ns = 10LL * 10000;
    // Sends the connect (roam) task; with `wait` waits for its completion
    // within the task's time, else returns once the request is accepted
    // (the task stays outstanding with the host).  A waited connect with a
    // passphrase that associated then runs the host's supplicant: the
    // EAPOL-Key frames over the data path, the keys through the add-key
    // property; the supplicant stays for the connection's group rekeys
    // (Service) until the disconnect.  A waited roam with a passphrase that
    // associated with another access point runs the handshake with it.
    // `portId` (not 0): the task and the handshake on that port (a Wi-Fi
    // Direct client port), whose address `self` is.
    TaskOutcome Connect(const ConnectRequest& req, bool wait = true, USHORT portId = 0, const uint8_t* self = nullptr);
    TaskOutcome Roam(const ConnectRequest& req, bool wait = true);
    // A fast-transition roam (FT-PSK over the air) to `req`'s first
    // candidate, from a link whose first association ran under FT (see
    // HostFt.h): the candidate takes the reassociation parameters, the host
    // answers the driver's FT_ASSOC_PARAMS_NEEDED while the roam task runs,
    // and once the reassociation response's MIC verifies installs the PTK
    // and GTK it carries (keys; no 4-way handshake follows).  Without such a
    // link the roam is not sent and keys says why.
    TaskOutcome FtRoam(ConnectRequest req);
    // The mobility domain of the link's first FT association (empty: none).
    const std::optional<FtDomain>& FtLink() const { return ftDomain_; }
    TaskOutcome Disconnect(const air::MacAddress& peer, uint16_t reason = 3);
    TaskOutcome Dot11Reset(bool setDefaultMib = true, USHORT portId = 0);
    // The connection indications since `after` (0: all).
    ConnectionEvents Events(size_t after = 0) const;
    // The BSSID of the last successful association not followed by a
    // disassociation, if any.
    std::optional<air::MacAddress> ConnectedBssid() const;

    // Between the cycles or frames of a long run, with nothing in flight: the
    // host, the chip model and the air forget their records of what happened,
    // so that a run keeps what it needs and no more.  The host keeps the
    // association of a link still up (its view of the link is made of it) and
    // its supplicant reads on from the first frame received after.  False,
    // with the host's frame records kept, while frames are queued or with the
    // driver (a running scan keeps its own record).
    bool ForgetHistory();

    // The host's side of a secured link for `for100ns` of virtual time: the
    // supplicant answers what the driver indicates (a group rekey) as it
    // comes.  Returns at once without a supplicant.
    void Service(int64_t for100ns);
    // The connection's supplicant (nullptr: none, or disconnected).
    const HostSupplicant* Supplicant() const { return supplicant_.get(); }

    // One ICMP echo request of the host to the echo peer behind the access
    // point (its address and IPv4 address as sim/air/ApData's defaults),
    // through the driver's send handler; waits for the reply within
    // `timeout100ns`, serving the supplicant meanwhile.
    struct PingReply {
        uint16_t sequence = 0;
        bool sent = false;               // the driver gave the frame back with success
        bool answered = false;
        int64_t rtt100ns = 0;
        size_t bytes = 0;                // ICMP data bytes of the reply
    };
    static constexpr std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};
    static constexpr uint16_t kPingId = 0x4B51;
    // `portId`, `self`: another port's link (e.g. a Wi-Fi Direct client
    // port) and that port's address.
    PingReply Ping(uint16_t sequence, size_t dataLength = 56, int64_t timeout100ns = 10000000, USHORT portId = 0,
                   const uint8_t* self = nullptr);

    // ---- the access point (see HostAp.h) ----
    // The host starts a soft AP: a group-owner port (create-port with the
    // group-owner mode on NDIS port `ndisPort`), the operation-mode task
    // that makes it one, and the start-AP task; each waits for its
    // completion and the sequence stops at the first that fails.
    struct ApOutcome {
        PortOutcome port;
        std::optional<TaskOutcome> opMode;
        std::optional<TaskOutcome> start;
        bool started = false;           // every step completed with success
        // The channel the driver said it runs the group on instead of the
        // one asked for (NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL),
        // and whether it came before the start's completion.
        std::optional<uint32_t> substitutedChannel;
        bool substituteBeforeCompletion = false;
    };
    // `mac`: the port's address the host assigns (nullptr: the driver's).
    ApOutcome StartAp(const ApRequest& req, ULONG ndisPort = 1, const uint8_t* mac = nullptr);
    // The stop-AP task on the access point's port, then the port goes back
    // to station mode and is deleted.  Without a started access point only
    // the stop task is sent, on `portNumber`.
    struct ApStopOutcome {
        TaskOutcome stop;
        std::optional<TaskOutcome> opMode;
        std::optional<PortOutcome> deleted;
    };
    ApStopOutcome StopAp(USHORT portNumber = 0);
    // The single tasks on port `portNumber` (WDI header port id).
    TaskOutcome ChangeOperationMode(USHORT portNumber, uint32_t wdiMode);
    TaskOutcome StartApTask(USHORT portNumber, const ApRequest& req);
    TaskOutcome StopApTask(USHORT portNumber);
    // The access point's port StartAp created (empty while none runs).
    const std::optional<PortOutcome>& ApPort() const { return apPort_; }
    // WDI's time for the start-AP and stop-AP tasks.
    static constexpr int64_t kApTaskTime100ns = 10LL * 10000000;

    // The access point's clients as the host serves them: each
    // association-request indication is answered with the send-association-
    // response task, as the answer function decides (none: accept).
    void SetApAnswer(std::function<ApAnswer(const ApAssociationRequest&)> answer) { apAnswer_ = std::move(answer); }
    struct ApAnswerOutcome {
        ApAssociationRequest request;
        ApAnswer answer;
        TaskOutcome task;
    };
    // Answers the requests indicated within `for100ns` of virtual time (and
    // the ones indicated before and not answered yet); each task waited for.
    // Returns once the time is up (or nothing can run any more).
    std::vector<ApAnswerOutcome> ServeAp(int64_t for100ns);
    // One send-association-response task on port `portNumber`
    // (kApPortDefault: the access point's port StartAp created, else 0).
    static constexpr USHORT kApPortDefault = 0xFFFF;
    TaskOutcome AnswerAssociation(const ApAssociationRequest& req, const ApAnswer& answer,
                                  USHORT portNumber = kApPortDefault);
    // The disconnect task for one client (broadcast: every client) on port
    // `portNumber` (as above).
    TaskOutcome DisconnectApPeer(const air::MacAddress& peer, uint16_t reason = 3, USHORT portNumber = kApPortDefault);

private:
    TaskOutcome RunTask(ULONG oid, const std::vector<uint8_t>& tlvs, int64_t time100ns, bool wait,
                        USHORT portId = 0);
    USHORT handshakePort_ = 0;                 // the port of the connect whose handshake runs
    std::optional<std::array<uint8_t, 6>> handshakeSelf_;
    KeysOutcome RunHandshake(const ConnectRequest& req, const AssociationResult& assoc, size_t receivedBefore,
                             const std::vector<uint8_t>& pmk = {});
    // A connect task with the host's SAE exchange served while it runs.
    TaskOutcome ConnectSae(const ConnectRequest& req, TaskOutcome::SaeOutcome* sae, std::vector<uint8_t>* pmk);
    // The connection is gone (disassociated, disconnected, closed): the supplicant with it.
    void DropSupplicant(const std::string& why);
    // A key the driver refused leaves a link that carries nothing: the host
    // drops it with a disconnect task (reason 1), as a system host does on a
    // failed key.  The task's status; nothing when no key failed.
    std::optional<NDIS_STATUS> DisconnectOnKeyFailure();
    std::optional<PortOutcome> stationPort_;
    std::unique_ptr<HostSupplicant> supplicant_;
    std::optional<air::MacAddress> keyedBssid_;   // the supplicant's access point
    std::optional<FtDomain> ftDomain_;            // the link's mobility domain, its keys

    World world_;
    WorldAir air_;
    std::unique_ptr<Kq5210> chip_;
    std::unique_ptr<Kq5210Cipher> cipher_;     // before the firmware, whose receive wrapper uses it
    std::unique_ptr<Kq5210Scan> firmware_;
    std::unique_ptr<Kq5210Link> link_;         // goes before the scan engine whose radio it watches
    std::unique_ptr<Kq5210Beacon> beacon_;     // likewise
    std::unique_ptr<Kq5210Ageing> ageing_;     // likewise
    std::optional<PortOutcome> apPort_;
    std::function<ApAnswer(const ApAssociationRequest&)> apAnswer_;
    size_t apServed_ = 0;                      // indications the access point's host has looked at
    std::unique_ptr<Kq5210Wake> wake_;
    SimHost host_;
    bool loaded_ = false;
    bool open_ = false;
};

}  // namespace sim
