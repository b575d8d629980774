// Base include of every driver file: the platform headers, forward
// declarations of the shared records, the status helpers and tracing.
#pragma once

#include "os/kernel.h"
#include "os/ndis.h"
#include "os/trace.h"

typedef struct _ADAPTER_BLOCK ADAPTER_BLOCK, *PADAPTER_BLOCK;
typedef struct _PORT_BLOCK PORT_BLOCK, *PPORT_BLOCK;

// Status results that must not be dropped.
#define KQ_NODISCARD [[nodiscard]]

// Returns the status of the enclosing function when `expr` fails.
#define KQ_RETURN_IF_FAILED(expr)              \
    do {                                       \
        NTSTATUS kqStatus_ = (expr);           \
        if (!NT_SUCCESS(kqStatus_)) {          \
            return kqStatus_;                  \
        }                                      \
    } while (0)

// A 16-bit value in a frame or firmware record, low byte first.
static KQ_FORCEINLINE void PutLe16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
}

// Pool tags of the driver's allocation families.
#define KQ_TAG_ADAPTER KQ_POOL_TAG('Q', 'K', '7', '1')
#define KQ_TAG_PORT KQ_POOL_TAG('Q', 'K', '1', '2')
#define KQ_TAG_INTERNAL_CMD KQ_POOL_TAG('Q', 'K', '4', '0')
#define KQ_TAG_MLME_BUFFER KQ_POOL_TAG('Q', 'K', '5', '0')
#define KQ_TAG_TIMER KQ_POOL_TAG('Q', 'K', 'M', '0')

#include "Common/KqTrace.h"
