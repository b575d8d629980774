// The folder that NdisOpenFile serves files from (the driver's firmware
// folder).  Tests and the runner point it at the images the build wrote.
#pragma once

#include <string>

namespace ossim {

void SetFirmwareFolder(const std::string& folder);
std::string FirmwareFolder();
// Files opened and not yet closed (each must be closed), and maps not unmapped.
int FilesOpen();
int FilesMapped();
// The next `count` opens of `name` fail as if the file were missing.
void FailFileOpen(const std::string& name, int count = 1);
// Serves file `name` of the firmware folder from `hostPath` instead (an empty
// path ends that).
void SetFileSource(const std::string& name, const std::string& hostPath);
// Names refused for not being plain file names since the process started.
int FileNamesRefused();

}  // namespace ossim
