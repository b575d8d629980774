// The station authentication machine (machine 2) and its WEP engine.
#include "Common/KqBase.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/FwReader.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "Common/mlme/MlmeCntl.h"

namespace {

// Access points whose BSSID begins with one of these need the
// interoperability rules of the HT check (MCS 8-13 only for two streams,
// no short guard interval at 40 MHz).
constexpr UCHAR kInteropOui[][3] = {
    {0x00, 0x1E, 0x58}, {0x00, 0x00, 0x11}, {0x00, 0x03, 0x7F}, {0x00, 0x40, 0xF4}, {0x00, 0x1C, 0xF0}};
// Time allowed for sequence 4 after our encrypted sequence 3 went out. The wait for sequence 2
// uses the Timeout of the request instead.
constexpr ULONG kSeq3TimeoutMs = 1000;
// Armed once the FT answer is stored, to bound the wait for the host's parameters. The machine
// stays in AUTH_WAIT_SEQ2 meanwhile, so the callback treats this expiry like a missing sequence 2.
constexpr ULONG kFtTimeoutMs = 1000;
// Length byte of an RSN element with one PMKID: 24 bytes up to and including the count plus 16
// bytes of PMKID make 40, less the two bytes of id and length, which gives 38.
constexpr UCHAR kFtRsnLength = 38;
// The saved element up to its RSN capabilities: a PSK association's stops
// there (no PMKID count), the zeroed bytes after it take the count below.
constexpr UCHAR kFtRsnUpToCapabilities = 22;

// One timer per port serves the waits for sequence 2, for the FT parameters and for sequence 4.
// The callback tells them apart by AuthStateMirror, so the state has to be right whenever this
// timer is armed.
PPLATFORM_TIMER AuthTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_AUTH_TIMEOUT]; }

// The result is ignored on purpose: a timeout message that is already queued is not recalled by
// this, and the attempt number that SetState advances deals with it.
void CancelAuthTimer(PPORT_BLOCK port) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(AuthTimer(port), &cancelled);
}

// State changes of this machine go through here so that CurrState, the attempt counter and the
// mirror stay in step. Setting CurrState directly would leave the timer callback working on an old
// state.
void SetState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    PSTATE_MACHINE sm = &port->Mlme.AuthMachine;
    if (sm->CurrState != state) StateMachineSetState(adapter, sm, port->PortNumber, state, msg);
    // Counts up on each call that asks for idle, even if the machine is idle already, which voids
    // timeouts still queued. Example: a timeout is queued with attempt 7, the answer is handled
    // first and makes it 8, a new request starts, and the old message is dropped because 7 is not
    // 8.
    if (state == AUTH_REQ_IDLE) (void)InterlockedIncrement(&port->Mlme.Sta.AuthAttempt);
    // Copy for the timer callback, which runs outside the MLME thread and reads this instead of
    // the machine's own state.
    WriteNoFence(&port->Mlme.Sta.AuthStateMirror, (LONG)state);
}

// Ends an attempt. The machine goes idle before the confirm is queued, so a request sent in
// reaction to the confirm meets MlmeAuthReqAction and not the invalid-state handler.
void EndWithConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg, USHORT status) {
    SetState(adapter, port, AUTH_REQ_IDLE, msg);
    MlmeStaConfirm(adapter, port, CNTL_MSG_AUTH_CONFIRM, status);
}

// Header and the six fixed bytes of an authentication frame.
ULONG BuildAuthHeader(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, const UCHAR* addr1, USHORT alg,
                      USHORT seq, USHORT status) {
    HEADER_802_11 hdr;
    // The BSSID is taken from Connect.Join, so the request must have stored its address there
    // before the frame is built.
    MgntFrameHeaderInit(adapter, port, &hdr, MGMT_SUBTYPE_AUTH, 0, addr1, adapter->Connect.Join.Bssid);
    MemoryCopy(frame, &hdr, sizeof hdr);
    PutLe16(frame + 24, alg);
    PutLe16(frame + 26, seq);
    PutLe16(frame + 28, status);
    // 24 header bytes plus 6 fixed bytes; the FT elements are appended from this offset.
    return 30;
}

// Fills a buffer the caller allocated and hands it to the send path, so the caller must not touch
// or free it afterwards. The length of 26 is the 24-byte header plus the reason code.
void SendDeauth(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT reason, PUCHAR frame) {
    HEADER_802_11 hdr;
    MgntFrameHeaderInit(adapter, port, &hdr, MGMT_SUBTYPE_DEAUTH, 0, addr, adapter->Connect.Join.Bssid);
    MemoryCopy(frame, &hdr, sizeof hdr);
    PutLe16(frame + 24, reason);
    (void)MlmeSendMgmtFrame(adapter, frame, 26);
}

}  // namespace

// ---- WEP ------------------------------------------------------------------------------------------
ULONG Crc32Update(ULONG crc, const UCHAR* data, ULONG length) {
    static ULONG table[256];
    static volatile LONG built = 0;
    if (ReadNoFence(&built) == 0) {
        for (ULONG n = 0; n < 256; n++) {
            ULONG c = n;
            // Eight shift steps of the bit-reversed CRC-32 polynomial. Example: n = 128 is shifted
            // down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
            for (ULONG k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        WriteNoFence(&built, 1);
    }
    // No inversion happens here, neither at the start nor at the end. That lets a caller feed a
    // frame in pieces: it starts with 0xFFFFFFFF, passes each result into the next call and
    // complements the last one, as WepMakeIv, WepEncryptData and WepEncryptIcv do together.
    for (ULONG i = 0; i < length; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// RC4 key schedule. keyLength must not be 0, since it is the divisor that repeats the key over the
// 256 steps; the index arithmetic relies on wrapping at 256 through UCHAR.
void WepRc4Init(PWEP_ENGINE engine, const UCHAR* key, ULONG keyLength) {
    for (ULONG i = 0; i < 256; i++) engine->S[i] = (UCHAR)i;
    UCHAR j = 0;
    for (ULONG i = 0; i < 256; i++) {
        j = (UCHAR)(j + engine->S[i] + key[i % keyLength]);
        UCHAR t = engine->S[i];
        engine->S[i] = engine->S[j];
        engine->S[j] = t;
    }
    // Puts the keystream back to its first byte; without this a second frame would start at the
    // position the previous one reached.
    engine->I = 0;
    engine->J = 0;
}

void WepRc4Crypt(PWEP_ENGINE engine, PUCHAR data, ULONG length) {
    UCHAR i = engine->I, j = engine->J;
    for (ULONG n = 0; n < length; n++) {
        i = (UCHAR)(i + 1);
        j = (UCHAR)(j + engine->S[i]);
        UCHAR t = engine->S[i];
        engine->S[i] = engine->S[j];
        engine->S[j] = t;
        data[n] ^= engine->S[(UCHAR)(engine->S[i] + engine->S[j])];
    }
    engine->I = i;
    engine->J = j;
}

// Starts a new encrypted frame: it writes the four clear bytes at ivHeader, keys RC4 and presets
// the checksum. It has to run before the first WepEncryptData of each frame, and engine->Key needs
// room for keyLength + 3 bytes.
void WepMakeIv(PADAPTER_BLOCK adapter, PWEP_ENGINE engine, const UCHAR* key, ULONG keyLength, UCHAR keyIndex,
               PUCHAR ivHeader) {
    for (ULONG i = 0; i < 3; i++) ivHeader[i] = RandomLfsrByte(adapter);
    // The key index occupies the top two bits of the fourth byte: index 2 gives 0x80, index 3
    // gives 0xC0.
    ivHeader[3] = (UCHAR)((keyIndex & 0x3) << 6);
    // The RC4 key is the IV followed by the secret key. The receiver reads the same three IV bytes
    // in clear from the frame and can rebuild it.
    MemoryCopy(engine->Key, ivHeader, 3);
    MemoryCopy(engine->Key + 3, key, keyLength);
    WepRc4Init(engine, engine->Key, keyLength + 3);
    engine->Crc = 0xFFFFFFFFu;
}

// The checksum covers the plaintext, and encryption overwrites the buffer, so the CRC has to be
// taken first.
void WepEncryptData(PWEP_ENGINE engine, PUCHAR data, ULONG length) {
    engine->Crc = Crc32Update(engine->Crc, data, length);
    WepRc4Crypt(engine, data, length);
}

// Closes the frame and may run only once, after the last data piece: the ICV is encrypted with the
// next four keystream bytes and is not itself part of the CRC.
void WepEncryptIcv(PWEP_ENGINE engine, PUCHAR icv) {
    ULONG v = ~engine->Crc;
    // Least significant byte first: a value of 0x12345678 is stored as 78 56 34 12.
    for (ULONG i = 0; i < 4; i++) icv[i] = (UCHAR)(v >> (8 * i));
    WepRc4Crypt(engine, icv, 4);
}

// ---- sanity ------------------------------------------------------------------------------------------
//   authentication frame (after the 24-byte header):
//    24 algorithm   26 transaction sequence   28 status   30 elements
//    shared key, sequence 2: challenge text element {16, 128, text} at 30
BOOLEAN PeerAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2, PUSHORT alg,
                       PUSHORT seq, PUSHORT status, PUCHAR challenge) {
    // Shared by the handlers for sequence 2 and sequence 4. It checks form only; whether the
    // sender and the sequence fit the current wait is left to the caller.
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    FW_READER r;
    FwReaderInit(&r, frame, length);
    // Offset 10 is the transmitter address. The status field ends at byte 30, so a shorter frame
    // is refused, though the outputs read before the failure may already be filled.
    if (!FwReaderBytesAt(&r, 10, addr2, 6) || !FwReaderU16At(&r, 24, alg) || !FwReaderU16At(&r, 26, seq) ||
        !FwReaderU16At(&r, 28, status)) {
        ac->AuthDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "authentication frame of %u bytes: too short", (unsigned)length);
        return FALSE;
    }
    if (*alg == AUTH_ALG_OPEN && (*seq == 1 || *seq == 2)) return TRUE;
    if (*alg == AUTH_ALG_FT) return TRUE;
    // These two carry no challenge, so the caller's buffer stays as it was; the same holds for
    // open system, FT and a refusal.
    if (*alg == AUTH_ALG_SHARED && (*seq == 1 || *seq == 4)) return TRUE;
    if (*alg == AUTH_ALG_SHARED && (*seq == 2 || *seq == 3)) {
        // A refusal carries no challenge; an accepted sequence 2 must carry
        // the whole 128-byte text inside the frame.
        if (*status != 0) return TRUE;
        // Id at 30, length at 31, text from 32: the frame needs at least 32 + 128 = 160 bytes, and
        // one of 159 is refused.
        UCHAR id = 0, len = 0;
        if (!FwReaderU8At(&r, 30, &id) || !FwReaderU8At(&r, 31, &len) || id != 16 || len != AUTH_CHALLENGE_LEN ||
            !FwReaderBytesAt(&r, 32, challenge, AUTH_CHALLENGE_LEN)) {
            ac->AuthDrops++;
            DBG_WARN(DBG_COMP_CONNECT, "shared-key sequence %u: challenge missing or cut (%u bytes)", (unsigned)*seq,
                     (unsigned)length);
            return FALSE;
        }
        return TRUE;
    }
    ac->AuthDrops++;
    DBG_WARN(DBG_COMP_CONNECT, "authentication algorithm %u sequence %u refused", (unsigned)*alg, (unsigned)*seq);
    return FALSE;
}

// ---- request ---------------------------------------------------------------------------------------------
// The request from the element's body: FALSE when the body is short, the
// algorithm is not open system, shared key or FT, or the address is a
// group address.
static BOOLEAN MlmeAuthReqSanity(PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e, MLME_AUTH_REQUEST* req) {
    // Cleared first so that the trace below prints algorithm 0 for a short message instead of
    // whatever was on the stack.
    MemoryZero(req, sizeof(*req));
    if (e->MsgLen >= sizeof(*req)) MemoryCopy(req, e->Msg, sizeof(*req));
    if (e->MsgLen < sizeof(*req) || req->Alg > AUTH_ALG_FT || (req->Addr[0] & 0x01) != 0) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: authentication request refused (%u bytes, algorithm %u)",
                 (unsigned)port->PortNumber, (unsigned)e->MsgLen, (unsigned)req->Alg);
        return FALSE;
    }
    return TRUE;
}

// Starts an attempt; the table runs it only in the idle state. Once the port is found, each
// failure answers with a confirm, because the connection-control machine would otherwise wait for
// a result that never comes.
void MlmeAuthReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    MLME_AUTH_REQUEST req;
    if (!MlmeAuthReqSanity(port, e, &req)) {
        EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_INVALID_REQUEST);
        return;
    }
    if (ac->TkipCountermeasures && MemoryEqual(adapter->Connect.Join.Bssid, port->CurrentBssid, 6)) {
        EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_REFUSED);
        return;
    }
    CancelAuthTimer(port);
    // From here on this address identifies the attempt: the frame header, the sender check of both
    // answer handlers and the deauthentication of the timer callback use it.
    MemoryCopy(adapter->Connect.Join.Bssid, req.Addr, 6);
    adapter->Connect.Join.AuthAlgorithm = req.Alg;
    // Cleared for each request, so that the mark of an earlier access point does not carry over to
    // this one.
    sta->InteropAp = 0;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kInteropOui); i++) {
        if (MemoryEqual(req.Addr, kInteropOui[i], 3)) sta->InteropAp = 1;
    }
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(121, __LINE__), &frame))) {
        EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_NO_MEMORY);
        return;
    }
    ULONG length = BuildAuthHeader(adapter, port, frame, req.Addr, req.Alg, 1, 0);
    if (req.Alg == AUTH_ALG_FT) {
        // The host's mobility domain and FT elements (association or FT parameters).
        const PORT_VAR_BUFFER* md = &port->Ie[WDI_PORT_IE_MDE];
        const PORT_VAR_BUFFER* ft = &port->Ie[WDI_PORT_IE_FTE];
        if (!port->Mlme.FtEnabled || md->Buffer == NULL || md->Length == 0 || ft->Buffer == NULL ||
            ft->Length == 0 || sta->SavedRsnLen < kFtRsnUpToCapabilities) {
            DBG_WARN(DBG_COMP_CONNECT, "port %u: FT authentication without its elements", (unsigned)port->PortNumber);
            MlmeFreeMemory(adapter, frame);
            EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_INVALID_REQUEST);
            return;
        }
        // The saved RSN element (one pairwise suite, one AKM) gets a PMKID
        // count of 1: its first 24 bytes, then the PMKR0Name as the PMKID.
        sta->SavedRsn[1] = kFtRsnLength;
        // The PMKID count is the little-endian field at bytes 22 and 23, directly after the RSN
        // capabilities.
        PutLe16(sta->SavedRsn + 22, 1);
        if (length + 24 + 16 + md->Length + ft->Length > MLME_BUFFER_SIZE ||
            MLME_BUFFER_SIZE - 24 < MLME_FT_BODY_BYTES) {
            MlmeFreeMemory(adapter, frame);
            EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_INVALID_REQUEST);
            return;
        }
        // The elements follow the fixed fields in the order RSN with PMKID, mobility domain, fast
        // transition. The RSN part spans two copies, since the PMKID comes from the connection
        // data.
        MemoryCopy(frame + length, sta->SavedRsn, 24);
        length += 24;
        MemoryCopy(frame + length, port->Wdi.Conn.PmkR0Name, 16);
        length += 16;
        MemoryCopy(frame + length, md->Buffer, md->Length);
        length += md->Length;
        MemoryCopy(frame + length, ft->Buffer, ft->Length);
        length += ft->Length;
        // Bounds the copy into FtAuthReq, which takes the body without the 24-byte MAC header.
        if (length - 24 > MLME_FT_BODY_BYTES) {
            MlmeFreeMemory(adapter, frame);
            EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_NO_MEMORY);
            return;
        }
        // Has to happen before the send, because MlmeSendMgmtFrame takes over the buffer.
        MemoryCopy(sta->FtAuthReq, frame + 24, length - 24);
        sta->FtAuthReqLen = (USHORT)(length - 24);
    }
    DBG_INFO(DBG_COMP_CONNECT, "port %u: authentication algorithm %u, sequence 1", (unsigned)port->PortNumber,
             (unsigned)req.Alg);
    (void)MlmeSendMgmtFrame(adapter, frame, length);
    // Gives the new attempt its own single deauthentication: the first expiry in the wait for
    // sequence 2 finds 0 here and sends it.
    WriteNoFence(&sta->AuthDeauthSent, 0);
    // The state is set before the timer is armed; the callback ignores an expiry that finds
    // neither wait state in the mirror.
    SetState(adapter, port, AUTH_WAIT_SEQ2, e->MsgType);
    PlatformSetTimer(port, AuthTimer(port), req.Timeout);
}

// ---- the access point's answer -------------------------------------------------------------------------
void MlmeAuthPeerAuthRspAtSeq2Action(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    UCHAR addr2[6];
    USHORT alg = 0, seq = 0, status = 0;
    UCHAR challenge[AUTH_CHALLENGE_LEN];
    MemoryZero(challenge, sizeof challenge);
    // A malformed frame is dropped without a confirm and with the timer still running, so it
    // cannot end the attempt and the real answer may still arrive.
    if (!PeerAuthSanity(adapter, e->Msg, e->MsgLen, addr2, &alg, &seq, &status, challenge)) return;
    if (!MemoryEqual(addr2, adapter->Connect.Join.Bssid, 6) || seq != 2) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: authentication frame (sequence %u) not ours dropped",
                 (unsigned)port->PortNumber, (unsigned)seq);
        return;
    }
    // Cancelled only after the sender and sequence checks, so frames from other stations leave the
    // timeout in place.
    CancelAuthTimer(port);
    // The refusal code goes into the confirm unchanged.
    if (status != 0) {
        EndWithConfirm(adapter, port, e->MsgType, status);
        return;
    }
    switch (adapter->Connect.Join.AuthAlgorithm) {
    case AUTH_ALG_OPEN:
        EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_SUCCESS);
        return;
    case AUTH_ALG_FT: {
        port->Conn.FtProgress[1] = 1;
        port->Wdi.Conn.AuthResponseSeen = 1;   // the host's FT parameters are awaited
        // Cannot underflow: PeerAuthSanity has refused anything below 30 bytes, so at least the 6
        // fixed bytes remain.
        ULONG body = e->MsgLen - 24;
        if (body > MLME_FT_BODY_BYTES) {
            EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_NO_MEMORY);
            return;
        }
        MemoryCopy(sta->FtAuthRsp, e->Msg + 24, body);
        sta->FtAuthRspLen = (USHORT)body;
        // No confirm is sent and the state stays AUTH_WAIT_SEQ2, as the exchange now depends on
        // the host. Should nothing end the wait, the timer below finishes it.
        MlmeCntlFT2ndAssocParamRequest(adapter, port);
        PlatformSetTimer(port, AuthTimer(port), kFtTimeoutMs);
        return;
    }
    case AUTH_ALG_SHARED: {
        PUCHAR frame = NULL;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(121, __LINE__), &frame))) {
            EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_NO_MEMORY);
            return;
        }
        HEADER_802_11 hdr;
        MgntFrameHeaderInit(adapter, port, &hdr, MGMT_SUBTYPE_AUTH, 0, addr2, adapter->Connect.Join.Bssid);
        // Must be set before the header is copied into the frame, since only the local copy is
        // changed.
        hdr.FrameControl |= 0x4000;   // protected: the body below is WEP-encrypted
        MemoryCopy(frame, &hdr, sizeof hdr);
        // body: IV(3) keyid(1) | alg seq status | 16 128 challenge | ICV(4)
        PUCHAR body = frame + sizeof hdr;
        // The host's default WEP key: the key slot of its default key index,
        // copied under the slot lock.
        UCHAR index = port->Keys.DefaultKeyIndex.Load() & 0x3;
        UCHAR cipherCode = 0, keyLen = 0, wepKey[16];
        (void)PortKeyDefaultWepKey(port, &cipherCode, &keyLen, wepKey);
        if (keyLen == 0) {
            DBG_WARN(DBG_COMP_CONNECT, "port %u: shared key without a WEP key %u", (unsigned)port->PortNumber,
                     (unsigned)index);
        }
        PWEP_ENGINE wep = &ac->Wep;
        UCHAR zeroKey[1] = {0};
        WepMakeIv(adapter, wep, keyLen ? wepKey : zeroKey, keyLen ? keyLen : 1, index, body);
        MemoryZero(wepKey, sizeof(wepKey));
        // The first four bytes of the body, IV and key index, stay in clear; encryption starts
        // here.
        PUCHAR plain = body + 4;
        PutLe16(plain, AUTH_ALG_SHARED);
        PutLe16(plain + 2, 3);
        PutLe16(plain + 4, 0);
        // The pieces must be encrypted in frame order, because CRC and keystream run on from one
        // call to the next. Together they cover 6 + 2 + 128 = 136 bytes.
        WepEncryptData(wep, plain, 6);
        plain[6] = 16;
        plain[7] = (UCHAR)AUTH_CHALLENGE_LEN;
        WepEncryptData(wep, plain + 6, 2);
        MemoryCopy(plain + 8, challenge, AUTH_CHALLENGE_LEN);
        WepEncryptData(wep, plain + 8, AUTH_CHALLENGE_LEN);
        // Takes the four bytes right after the challenge. The protected body is then 4 + 136 + 4 =
        // 144 bytes long.
        WepEncryptIcv(wep, plain + 8 + AUTH_CHALLENGE_LEN);
        (void)MlmeSendMgmtFrame(adapter, frame, sizeof hdr + AUTH_SEQ3_BODY_LEN);
        SetState(adapter, port, AUTH_WAIT_SEQ4, e->MsgType);
        PlatformSetTimer(port, AuthTimer(port), kSeq3TimeoutMs);
        return;
    }
    default:
        EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_INVALID_REQUEST);
        return;
    }
}

// The access point's fourth shared-key frame ends the exchange with its
// status: 0 when it found our encrypted challenge right, else its refusal
// (15, challenge failure, for a wrong key).
void MlmeAuthPeerAuthRspAtSeq4Action(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    UCHAR addr2[6];
    USHORT alg = 0, seq = 0, status = 0;
    UCHAR challenge[AUTH_CHALLENGE_LEN];
    // The challenge buffer is there only because the check takes one; this handler never reads it.
    if (!PeerAuthSanity(adapter, e->Msg, e->MsgLen, addr2, &alg, &seq, &status, challenge)) return;
    // A repeated sequence 2 can pass the form check and is dropped here; the timer runs on and the
    // wait for sequence 4 continues.
    if (!MemoryEqual(addr2, adapter->Connect.Join.Bssid, 6) || alg != AUTH_ALG_SHARED || seq != 4) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: authentication frame (algorithm %u, sequence %u) not ours dropped",
                 (unsigned)port->PortNumber, (unsigned)alg, (unsigned)seq);
        return;
    }
    CancelAuthTimer(port);
    DBG_INFO(DBG_COMP_CONNECT, "port %u: shared key, sequence 4 status %u", (unsigned)port->PortNumber,
             (unsigned)status);
    EndWithConfirm(adapter, port, e->MsgType, status);
}

// Ends a wait with a timeout confirm. The message body carries the attempt number the timer
// callback read, and a message whose body is not exactly one LONG is taken as current without that
// check.
void MlmeAuthTimeoutAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    if (e->MsgLen == sizeof(LONG)) {
        LONG attempt = 0;
        MemoryCopy(&attempt, e->Msg, sizeof attempt);
        // Matters when a new attempt is already waiting: the old message would reach this handler
        // and end the wrong attempt.
        if (attempt != ReadNoFence(&port->Mlme.Sta.AuthAttempt)) {
            DBG_INFO(DBG_COMP_CONNECT, "port %u: stale authentication timeout dropped", (unsigned)port->PortNumber);
            return;
        }
    }
    EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_TIMEOUT);
}

// A request during either wait is refused, and the running attempt ends with it, because
// EndWithConfirm also puts the machine idle. A late answer to the first request then finds no
// wait.
void MlmeAuthInvalidStateReq(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    DBG_WARN(DBG_COMP_CONNECT, "port %u: authentication request while %s", (unsigned)port->PortNumber,
             MlmeStateName(AUTH_STATE_MACHINE, port->Mlme.AuthMachine.CurrState));
    EndWithConfirm(adapter, port, e->MsgType, MLME_STATUS_REFUSED);
}

// ---- deauthentication senders -------------------------------------------------------------------------------
void MlmeAuthDeauthReqAction(PADAPTER_BLOCK adapter, ULONG portNumber, const MLME_DISASSOC_REQUEST* req) {
    // The number is checked against KQ_MAX_PORTS before it indexes the port array; an unknown port
    // gets no confirm, as there is no machine to send it to.
    PPORT_BLOCK port = portNumber < KQ_MAX_PORTS ? adapter->Ports[portNumber] : NULL;
    if (port == NULL || req == NULL) return;
    PUCHAR frame = NULL;
    USHORT status = MLME_STATUS_SUCCESS;
    // Lack of memory only changes the status: the machine still goes idle and the confirm still
    // goes out, so the requester is not left waiting.
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(121, __LINE__), &frame))) {
        status = MLME_STATUS_NO_MEMORY;
    } else {
        SendDeauth(adapter, port, req->Addr, req->Reason, frame);
    }
    SetState(adapter, port, AUTH_REQ_IDLE, MT2_MLME_AUTH_REQ);
    MlmeStaConfirm(adapter, port, CNTL_MSG_DEAUTH_CONFIRM, status);
}

// Best effort: without a buffer nothing is sent and nobody is told. It changes no state and queues
// no confirm, which lets the timer callback use it while the attempt is still open.
void MlmeAuthSendDeauthReason6(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(121, __LINE__), &frame))) return;
    SendDeauth(adapter, port, addr, 6, frame);
}

// Ends an attempt silently, with no confirm. Going through SetState matters even when the machine
// is idle, since it advances the attempt number and so voids a queued timeout.
void MlmeAuthRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    CancelAuthTimer(port);
    SetState(adapter, port, AUTH_REQ_IDLE, MT2_AUTH_TIMEOUT);
}

// ---- "AuthTimeoutTimer" ------------------------------------------------------------------------------------
// A wait that ended before the timer fired (the answer came, the port was
// reset) is left alone.  In the wait for sequence 2 the access point gets a
// deauthentication (reason 6) and the timeout follows 100 ms later: the
// timer is re-armed for that instead of holding the processor.
void KQ_API MlmeAuthTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return;
    }
    // Both bits must be set for the expiry to be ignored; either one alone does not stop it.
    if ((PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | 0x80u)) == (PORT_FLAG_STA_CONNECTED | 0x80u)) return;
    PMLME_STA_PORT sta = &port->Mlme.Sta;
    LONG state = ReadNoFence(&sta->AuthStateMirror);
    if (state != (LONG)AUTH_WAIT_SEQ2 && state != (LONG)AUTH_WAIT_SEQ4) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: authentication timer after the wait ended ignored",
                 (unsigned)port->PortNumber);
        return;
    }
    // The exchange lets only the first expiry of an attempt in here. With a Timeout of 300 ms the
    // deauthentication goes out at about 300 ms, and the second expiry at about 400 ms finds 1 and
    // falls through to queue the timeout. A wait for sequence 4 skips this step.
    if (state == (LONG)AUTH_WAIT_SEQ2 && InterlockedExchange(&sta->AuthDeauthSent, 1) == 0) {
        MlmeAuthSendDeauthReason6(adapter, port, adapter->Connect.Join.Bssid);
        PlatformSetTimer(port, AuthTimer(port), 100);
        return;
    }
    // Sent along so that MlmeAuthTimeoutAction can tell whether this attempt is still the current
    // one when the message is finally handled.
    LONG attempt = ReadNoFence(&sta->AuthAttempt);
    (void)MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, MT2_AUTH_TIMEOUT, sizeof attempt, &attempt);
}

// ---- the table -------------------------------------------------------------------------------------------
void MlmeAuthStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE sm, PSTATE_MACHINE_FUNC* table) {
    // Pairs of state and message not set below keep the default action Drop. In the idle state
    // only a request has a handler, so an answer or timeout that arrives after the attempt ended
    // goes to Drop.
    StateMachineInit(sm, table, AUTH_NR_STATE, AUTH_NR_MSG, Drop, AUTH_REQ_IDLE, 0);
    StateMachineSetNames(sm, AUTH_STATE_MACHINE, MlmeMachineNames(AUTH_STATE_MACHINE));
    StateMachineSetAction(sm, AUTH_REQ_IDLE, MT2_MLME_AUTH_REQ, MlmeAuthReqAction);
    StateMachineSetAction(sm, AUTH_WAIT_SEQ2, MT2_MLME_AUTH_REQ, MlmeAuthInvalidStateReq);
    // Both waits receive the same peer message, and the state selects the handler: sequence 2 is
    // expected here, sequence 4 in the other wait.
    StateMachineSetAction(sm, AUTH_WAIT_SEQ2, MT2_PEER_AUTH_EVEN, MlmeAuthPeerAuthRspAtSeq2Action);
    StateMachineSetAction(sm, AUTH_WAIT_SEQ2, MT2_AUTH_TIMEOUT, MlmeAuthTimeoutAction);
    StateMachineSetAction(sm, AUTH_WAIT_SEQ4, MT2_MLME_AUTH_REQ, MlmeAuthInvalidStateReq);
    StateMachineSetAction(sm, AUTH_WAIT_SEQ4, MT2_PEER_AUTH_EVEN, MlmeAuthPeerAuthRspAtSeq4Action);
    StateMachineSetAction(sm, AUTH_WAIT_SEQ4, MT2_AUTH_TIMEOUT, MlmeAuthTimeoutAction);
}
