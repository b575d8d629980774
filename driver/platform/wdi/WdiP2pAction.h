// The host's Wi-Fi Direct action-frame send tasks
// (OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, _RESPONSE_ACTION_FRAME):
// the parsed WDI parameters become the driver's request record of the frame
// type, the port's host-driven state moves, the frame is built (the host's
// elements behind it), kept in the port and handed to the public-action
// send machine, which completes the task once the frame was acknowledged
// (or failed).  The sends run in the task's thread.
#pragma once

#include "Common/p2p/P2pMsFrame.h"
#include "os/wdi_p2p_action.h"
#include "platform/ndis6/Ndis6Adapter.h"

#define KQ_TAG_P2P_PENDING_FRAME KQ_POOL_TAG('Q', 'K', '6', '4')

typedef struct _P2P_GO_NEG_REQ_PARAMS {
    UCHAR DialogToken;
    UCHAR PeerDeviceAddress[6];
    ULONG SendTimeout;
    UCHAR GroupOwnerIntent;
    UCHAR TieBreaker;
    USHORT GoConfigTimeout;
    USHORT ClientConfigTimeout;
    UCHAR IntendedInterfaceAddress[6];
    UCHAR GroupCapability;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_GO_NEG_REQ_PARAMS;

typedef struct _P2P_GO_NEG_RSP_PARAMS {
    UCHAR DialogToken;
    UCHAR PeerDeviceAddress[6];
    ULONG64 RequestContext;
    ULONG SendTimeout;
    UCHAR Status;
    UCHAR GroupOwnerIntent;
    UCHAR TieBreaker;
    USHORT GoConfigTimeout;
    USHORT ClientConfigTimeout;
    UCHAR IntendedInterfaceAddress[6];
    UCHAR GroupCapability;
    P2P_MS_GROUP_ID GroupId;
    UCHAR UseGroupId;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_GO_NEG_RSP_PARAMS;

typedef struct _P2P_GO_NEG_CONF_PARAMS {
    UCHAR PeerDeviceAddress[6];
    UCHAR DialogToken;
    ULONG64 ResponseContext;
    ULONG SendTimeout;
    UCHAR Status;
    UCHAR GroupCapability;
    P2P_MS_GROUP_ID GroupId;
    UCHAR UseGroupId;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_GO_NEG_CONF_PARAMS;

typedef struct _P2P_INVITE_REQ_PARAMS {
    P2P_MS_INVITE_RECORD Invite;   // token, peer, flags, group BSSID, operating channel, group ID
    ULONG SendTimeout;
    USHORT GoConfigTimeout;
    USHORT ClientConfigTimeout;
    UCHAR LocalGroupOwner;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_INVITE_REQ_PARAMS;

typedef struct _P2P_INVITE_RSP_PARAMS {
    UCHAR DialogToken;
    UCHAR PeerDeviceAddress[6];
    UCHAR Status;
    ULONG SendTimeout;
    USHORT GoConfigTimeout;
    USHORT ClientConfigTimeout;
    UCHAR GroupBssid[6];
    UCHAR UseGroupBssid;
    UCHAR OperatingChannel[5];
    UCHAR UseOperatingChannel;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_INVITE_RSP_PARAMS;

typedef struct _P2P_PROV_DISC_REQ_PARAMS {
    UCHAR DialogToken;
    UCHAR PeerDeviceAddress[6];
    ULONG SendTimeout;
    UCHAR GroupCapability;
    P2P_MS_GROUP_ID GroupId;
    UCHAR UseGroupId;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_PROV_DISC_REQ_PARAMS;

typedef struct _P2P_PROV_DISC_RSP_PARAMS {
    UCHAR PeerDeviceAddress[6];
    UCHAR DialogToken;
    ULONG64 RequestContext;
    ULONG SendTimeout;
    const UCHAR* AdditionalIes;
    ULONG AdditionalIeLength;
} P2P_PROV_DISC_RSP_PARAMS;

// Conversions: STATUS_UNSUCCESSFUL when either pointer is NULL.
NTSTATUS NdisWdiP2PConvertWdiGONegReq(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_REQ_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiGONegRsp(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_RSP_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiGONegConf(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_GO_NEG_CONF_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiInvitationRequestParameters(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w,
                                                         P2P_INVITE_REQ_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiInvitationResponseParameters(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w,
                                                          P2P_INVITE_RSP_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiProvDiscoReq(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_PROV_DISC_REQ_PARAMS* r);
NTSTATUS NdisWdiP2PConvertWdiProvDiscoRsp(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* w, P2P_PROV_DISC_RSP_PARAMS* r);

// Sends: STATUS_INSUFFICIENT_RESOURCES without a frame buffer (nothing
// changed), STATUS_INVALID_PARAMETER when the frame with the host's
// elements does not fit in one (nothing changed), else success with the
// send machine started.
NDIS_STATUS NdisWdiP2PSendGONegReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_REQ_PARAMS* r);
NDIS_STATUS NdisWdiP2PSendGONegRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_RSP_PARAMS* r);
NDIS_STATUS NdisWdiP2PSendGONegConf(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_GO_NEG_CONF_PARAMS* r);
NDIS_STATUS NdisWdiP2pSendInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_INVITE_REQ_PARAMS* r);
NDIS_STATUS NdisWdiP2pSendInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_INVITE_RSP_PARAMS* r);
NDIS_STATUS NdisWdiP2PSendProvDiscoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_PROV_DISC_REQ_PARAMS* r);
NDIS_STATUS NdisWdiP2PSendProvDiscoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_PROV_DISC_RSP_PARAMS* r);

// The task handlers of the two rows.
NDIS_STATUS WdiTaskP2pSendRequestActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiTaskP2pSendResponseActionFrame(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
