// The folder that NdisOpenFile serves files from (the driver's firmware
// folder).  Tests and the runner point it at the images the build wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ossim {

// The largest file NdisOpenFile reads: the KQ5210's images (ROM patch, RAM
// code, EEPROM) are well under a megabyte, and no code or patch memory of the
// chip holds more than this.
constexpr size_t kMaxFirmwareFileBytes = 16u << 20;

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

// What became of each file the driver asked NdisOpenFile for (the last 64),
// so that a runner can say which file failed, where it was looked for and why.
struct FileOpenRecord {
    std::string name;      // as the driver asked for it
    std::string path;      // where it was looked for (empty when never looked up)
    bool opened = false;
    uint64_t bytes = 0;    // read, when opened
    std::string problem;   // why not, when not
};
std::vector<FileOpenRecord> FileOpenLog();
void ClearFileOpenLog();

}  // namespace ossim
