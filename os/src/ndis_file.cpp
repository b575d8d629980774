// NDIS file services over the host file system: a plain file name is looked
// up in the configured firmware folder, read whole at open, and handed out by
// NdisMapFile.  Nothing else of the host's file system is reachable.  Only a
// regular file of at most kMaxFirmwareFileBytes opens: a link to a device
// (/dev/zero) or a huge file is refused before it is read into memory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/ndis_file.h"
#include "ossim/firmware.h"

namespace {

struct OpenFile {
    std::vector<uint8_t> bytes;
    bool mapped = false;
};

struct FileState {
    std::mutex mu;
    std::string folder;
    std::map<OpenFile*, std::unique_ptr<OpenFile>> open;
    std::map<std::string, int> failOpen;
    std::map<std::string, std::string> sources;   // name -> host path served in its place
    int refused = 0;
    std::deque<ossim::FileOpenRecord> log;
};

constexpr size_t kLogRecords = 64;

void Log(FileState& s, ossim::FileOpenRecord r) {
    if (s.log.size() == kLogRecords) s.log.pop_front();
    s.log.push_back(std::move(r));
}

// Reads the regular file at `path` into `out`; false with the reason.
bool ReadCapped(const std::string& path, std::vector<uint8_t>* out, std::string* problem) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *problem = std::string(errno == ENOENT ? "not found" : "cannot be looked at") + " (" + std::strerror(errno) + ")";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file (a device, pipe or socket)";
        return false;
    }
    if ((uint64_t)st.st_size > ossim::kMaxFirmwareFileBytes) {
        *problem = std::to_string((unsigned long long)st.st_size) + " bytes, more than the " +
                   std::to_string(ossim::kMaxFirmwareFileBytes >> 20) + " MiB a firmware file may have";
        return false;
    }
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        *problem = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    // The size can change between the look and the read: never read past the cap.
    uint8_t buf[4096];
    size_t n;
    bool tooLarge = false;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) {
        if (out->size() + n > ossim::kMaxFirmwareFileBytes) {
            tooLarge = true;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    bool readError = std::ferror(fp) != 0;
    std::fclose(fp);
    if (tooLarge) {
        *problem = "grew past the " + std::to_string(ossim::kMaxFirmwareFileBytes >> 20) + " MiB a firmware file may have";
        return false;
    }
    if (readError) {
        *problem = "could not be read";
        return false;
    }
    return true;
}

FileState& State() {
    static FileState s;
    return s;
}

// The name as UTF-8, or empty when it holds anything but printable ASCII.
std::string NarrowName(PNDIS_STRING name) {
    std::string r;
    if (name == nullptr || name->Buffer == nullptr) return r;
    for (USHORT i = 0; i < name->Length / 2; i++) {
        WCHAR c = name->Buffer[i];
        if (c < 0x20 || c > 0x7E) return std::string();
        r.push_back((char)c);
    }
    return r;
}

// A plain file name: no separators, no drive colon, not "." or "..", no "..".
bool PlainName(const std::string& n) {
    if (n.empty()) return false;
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return false;
    if (n.find(':') != std::string::npos) return false;
    if (n.find("..") != std::string::npos || n == ".") return false;
    return true;
}

}  // namespace

extern "C" void KQ_API NdisOpenFile(PNDIS_STATUS status, PNDIS_HANDLE fileHandle, UINT* fileLength,
                                    PNDIS_STRING fileName, NDIS_PHYSICAL_ADDRESS highestAcceptableAddress) {
    (void)highestAcceptableAddress;
    FileState& s = State();
    std::string name = NarrowName(fileName);
    std::lock_guard<std::mutex> g(s.mu);
    *status = NDIS_STATUS_FILE_NOT_FOUND;
    if (fileHandle != nullptr) *fileHandle = nullptr;
    if (fileLength != nullptr) *fileLength = 0;
    if (!PlainName(name)) {
        s.refused++;
        Log(s, {name, "", false, 0, "not a plain file name"});
        return;
    }
    auto f = s.failOpen.find(name);
    if (f != s.failOpen.end() && f->second > 0) {
        f->second--;
        Log(s, {name, "", false, 0, "open failed (injected)"});
        return;
    }
    auto src = s.sources.find(name);
    if (src == s.sources.end() && s.folder.empty()) {
        Log(s, {name, "", false, 0, "no firmware folder is set"});
        return;
    }
    std::string path = src != s.sources.end() ? src->second : s.folder + "/" + name;
    auto of = std::make_unique<OpenFile>();
    std::string problem;
    if (!ReadCapped(path, &of->bytes, &problem)) {
        Log(s, {name, path, false, 0, problem});
        return;
    }
    Log(s, {name, path, true, (uint64_t)of->bytes.size(), ""});
    OpenFile* key = of.get();
    if (fileLength != nullptr) *fileLength = (UINT)key->bytes.size();
    if (fileHandle != nullptr) *fileHandle = key;
    s.open[key] = std::move(of);
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void KQ_API NdisCloseFile(NDIS_HANDLE fileHandle) {
    FileState& s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.open.erase((OpenFile*)fileHandle);
}

extern "C" void KQ_API NdisMapFile(PNDIS_STATUS status, PVOID* mappedBuffer, NDIS_HANDLE fileHandle) {
    FileState& s = State();
    std::lock_guard<std::mutex> g(s.mu);
    *mappedBuffer = nullptr;
    auto it = s.open.find((OpenFile*)fileHandle);
    if (it == s.open.end() || it->second->mapped) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    it->second->mapped = true;
    // An empty file still maps to a valid (zero-length) address.
    if (it->second->bytes.empty()) it->second->bytes.reserve(1);
    *mappedBuffer = it->second->bytes.data();
    *status = NDIS_STATUS_SUCCESS;
}

extern "C" void KQ_API NdisUnmapFile(NDIS_HANDLE fileHandle) {
    FileState& s = State();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.open.find((OpenFile*)fileHandle);
    if (it != s.open.end()) it->second->mapped = false;
}

namespace ossim {

void SetFirmwareFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(State().mu);
    State().folder = folder;
}
std::string FirmwareFolder() {
    std::lock_guard<std::mutex> g(State().mu);
    return State().folder;
}
int FilesOpen() {
    std::lock_guard<std::mutex> g(State().mu);
    return (int)State().open.size();
}
int FilesMapped() {
    std::lock_guard<std::mutex> g(State().mu);
    int n = 0;
    for (auto& e : State().open) n += e.second->mapped ? 1 : 0;
    return n;
}
void FailFileOpen(const std::string& name, int count) {
    std::lock_guard<std::mutex> g(State().mu);
    State().failOpen[name] = count;
}
int FileNamesRefused() {
    std::lock_guard<std::mutex> g(State().mu);
    return State().refused;
}
std::vector<FileOpenRecord> FileOpenLog() {
    std::lock_guard<std::mutex> g(State().mu);
    return std::vector<FileOpenRecord>(State().log.begin(), State().log.end());
}
void ClearFileOpenLog() {
    std::lock_guard<std::mutex> g(State().mu);
    State().log.clear();
}

void SetFileSource(const std::string& name, const std::string& hostPath) {
    std::lock_guard<std::mutex> g(State().mu);
    if (hostPath.empty()) State().sources.erase(name);
    else State().sources[name] = hostPath;
}

}  // namespace ossim
