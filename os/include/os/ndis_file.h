// NDIS file services: the driver opens a file of its firmware folder by its
// plain name, maps it whole, and unmaps and closes it when done.  Passive
// level.  A handle stays valid until NdisCloseFile.
#pragma once

#include "os/ndis_config.h"
#include "os/status.h"
#include "os/types.h"

typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS;

#ifdef __cplusplus
extern "C" {
#endif

// `fileName` must be a plain file name: a name with a path separator, a drive
// colon or a ".." is refused with NDIS_STATUS_FILE_NOT_FOUND, as is a name
// that names no file.  On success *fileHandle and *fileLength are set.
void KQ_API NdisOpenFile(PNDIS_STATUS status, PNDIS_HANDLE fileHandle, UINT* fileLength, PNDIS_STRING fileName,
                         NDIS_PHYSICAL_ADDRESS highestAcceptableAddress);
void KQ_API NdisCloseFile(NDIS_HANDLE fileHandle);
// Maps the whole file read-only; a second map before an unmap fails with
// NDIS_STATUS_FAILURE.
void KQ_API NdisMapFile(PNDIS_STATUS status, PVOID* mappedBuffer, NDIS_HANDLE fileHandle);
void KQ_API NdisUnmapFile(NDIS_HANDLE fileHandle);

#ifdef __cplusplus
}
#endif
