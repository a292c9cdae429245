/*
 * Builds a mocked kernel on a umockdev testbed. Each Add call lays out a drive's sysfs chain, its
 * /dev/srN and /dev/sgN nodes and their uevents, and for a token it hooks an SG_IO handler on the
 * sg node. OnIoctl checks each request's sg_io_hdr_t and takes the drive's mutex. It then either
 * uses up one queued KernelFault or passes the 10-byte command block to the drive's sim::Token,
 * and writes back status, residue and sense. The mutex, fault queue, request count and gone flag
 * are shared between that handler and the public calls. A program-wide fstat() reads the root the
 * constructor publishes, and the destructor withdraws that root before it detaches the handlers.
 */
#include "support/token_testbed.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/token.h"

namespace {

// The testbed's root while one exists, for the fstat() below.
char gRoot[PATH_MAX];
// fstat() can run on any thread, so the root is copied into a fixed buffer and flagged by an
// atomic; the flag is raised only after the copy and is lowered first in the destructor.
std::atomic<bool> gRootSet{false};

// A descriptor opened on a mocked node points at a regular file below the testbed's
// root; report the node as stat() does (character or block device, its number).
void ReportMockedNode(int fd, struct stat* status) {
    // With no testbed, every descriptor keeps what the real fstat() reported.
    if (!gRootSet.load()) {
        return;
    }
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink() writes no terminator, so one byte is kept free for the one written below; a
    // failed or empty read leaves the status untouched.
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0) {
        return;
    }
    target[length] = '\0';
    // Only targets of the form <root>/dev/... qualify: for root /tmp/t, the target /tmp/t/dev/sg0
    // matches, but /tmp/tx/dev/sg0 and /tmp/t/sys/x do not, because the five characters after the
    // root must be "/dev/".
    const size_t rootLength = std::strlen(gRoot);
    if (std::strncmp(target, gRoot, rootLength) != 0 ||
        std::strncmp(target + rootLength, "/dev/", 5) != 0) {
        return;
    }
    struct stat node {};
    // stat() on the path with the root stripped (/dev/sg0) answers for the mocked node; only a
    // character or block result replaces mode and device number, and every other field keeps the
    // real fstat() value.
    if (stat(target + rootLength, &node) == 0 && (S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode))) {
        status->st_mode = node.st_mode;
        status->st_rdev = node.st_rdev;
    }
}

}  // namespace

// Interposes the C library's fstat() for the whole program, the dlopen()ed engine included
// (the test programs export it). Everything but a mocked node passes through unchanged.
extern "C" __attribute__((visibility("default"))) int fstat(int fd, struct stat* status) {
    using Fstat = int (*)(int, struct stat*);
    // Looked up once, on the first call, as the next fstat definition after this one.
    static const auto real = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
    const int result = real(fd, status);
    // Only successful calls on regular files can concern a mocked node, so other calls skip the
    // /proc lookup.
    if (result == 0 && S_ISREG(status->st_mode)) {
        ReportMockedNode(fd, status);
    }
    return result;
}

namespace kov::testing {

namespace {

// These deleters release GObjects and g_free()d strings on every path, including the early returns
// in OnIoctl.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeString {
    void operator()(gchar* text) const { g_free(text); }
};
using GString = std::unique_ptr<gchar, GFreeString>;

constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint16_t kHostNoConnect = 0x01;  // DID_NO_CONNECT
constexpr uint16_t kDriverTimeout = 0x06;  // DRIVER_TIMEOUT
constexpr uint16_t kDriverSense = 0x08;    // DRIVER_SENSE
constexpr size_t kSenseLength = 18;        // fixed-format sense data

// A drive's public identity. vendor, model and revision become udev properties of the block device
// and feed DevicePath. The SCSI fields are sysfs attributes padded to 8 and 16 characters, as "USB
// " is.
struct Identity {
    const char* vendor;    // udev's ID_VENDOR
    const char* model;     // udev's ID_MODEL
    const char* revision;  // udev's ID_REVISION
    const char* scsiVendor;
    const char* scsiModel;
};
constexpr Identity kToken{"USB", "Token_Zaridezu", "1.00", "USB     ", "Token Zaridezu  "};
// Another vendor and model, for a CD-ROM drive that is not a token.
constexpr Identity kOtherDrive{"HL-DT-ST", "DVD+-RW_GHB0N", "A1C0", "HL-DT-ST", "DVD+-RW GHB0N   "};

}  // namespace

// One plugged drive. number equals its index in Impl::drives, so Get(n) and the names /dev/srN and
// /dev/sgN agree. token and handler exist only for drives added with token options, and the fields
// under mutex are shared with OnIoctl on umockdev's thread.
struct Drive {
    int number = 0;
    Identity identity{};
    bool usb = true;
    // syspaths[0] is the block device and syspaths[1] the generic one; Change, AnnounceGenericNode
    // and Remove rely on that order.
    std::vector<std::string> syspaths;  // leaf first: sr, sg, the SCSI device and upwards
    GPtr<UMockdevIoctlBase> handler;

    std::mutex mutex;  // guards what the SG_IO handler touches
    std::unique_ptr<sim::Token> token;
    // Filled by InjectFault; OnIoctl takes one entry from the front for each request that gets
    // past the gone check.
    std::deque<std::optional<KernelFault>> faults;  // nullopt: answered normally
    uint64_t requests = 0;
    // Set by Remove; from then on, every request fails with ENODEV before any fault is taken.
    bool gone = false;
};

struct TokenTestbed::Impl {
    GPtr<UMockdevTestbed> testbed;
    std::string root;
    std::vector<std::unique_ptr<Drive>> drives;
    // Only tokens take an id, starting at 1, so another drive added between two tokens uses none.
    uint32_t nextTokenId = 1;

    // Aborts on an unknown number, so every caller can assume the drive exists.
    Drive& Get(int number) {
        if (number < 0 || static_cast<size_t>(number) >= drives.size()) {
            std::fprintf(stderr, "token testbed: no drive %d\n", number);
            std::abort();
        }
        return *drives[static_cast<size_t>(number)];
    }

    // Attributes and properties are flat name/value lists; the appended nullptr ends each list.
    // Returns the new device's syspath, copied into a std::string before GString frees the
    // library's string. Any failure aborts.
    std::string AddDevice(const char* subsystem, const std::string& name, const std::string& parent,
                          std::vector<const char*> attributes,
                          std::vector<const char*> properties) {
        attributes.push_back(nullptr);
        properties.push_back(nullptr);
        GString path(umockdev_testbed_add_devicev(
            testbed.get(), subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
            const_cast<gchar**>(attributes.data()), const_cast<gchar**>(properties.data())));
        if (!path) {
            std::fprintf(stderr, "token testbed: cannot add %s\n", name.c_str());
            std::abort();
        }
        return path.get();
    }

    // Creates <syspath>/<name> -> target ahead of the device at syspath.
    void LinkAhead(const std::string& syspath, const char* name, const std::string& target) {
        // The directory sits under the root at the syspath the device will get, so the link exists
        // before AddDevice creates and announces that device.
        const std::string directory = root + syspath;
        if (g_mkdir_with_parents(directory.c_str(), 0755) != 0 ||
            symlink(target.c_str(), (directory + "/" + name).c_str()) != 0) {
            std::fprintf(stderr, "token testbed: cannot link %s/%s\n", directory.c_str(), name);
            std::abort();
        }
    }

    // Mocked nodes are empty regular files under the root. Only block nodes get the extra 01000
    // mode bit, which is all that sets srN files apart from sgN files here.
    void WriteNode(const std::string& node, bool block) {
        const std::string file = root + node;
        if (!g_file_set_contents(file.c_str(), "", 0, nullptr) ||
            chmod(file.c_str(), block ? 01644 : 0644) != 0) {
            std::fprintf(stderr, "token testbed: cannot create %s\n", file.c_str());
            std::abort();
        }
    }

    // The drive's /dev/sgN, answered by its token model when it has one.
    void MakeGenericNode(Drive& drive) {
        const std::string node = "/dev/sg" + std::to_string(drive.number);
        WriteNode(node, false);
        // A drive without a token has no handler, so no SG_IO handler is attached to its sg node.
        if (drive.handler && !umockdev_testbed_attach_ioctl(testbed.get(), node.c_str(),
                                                            drive.handler.get(), nullptr)) {
            std::fprintf(stderr, "token testbed: cannot attach SG_IO to %s\n", node.c_str());
            std::abort();
        }
    }

    int Add(const Identity& identity, bool usb, std::optional<sim::TokenOptions> tokenOptions,
            TokenTestbed::GenericReady generic = TokenTestbed::GenericReady::BeforeBlock);
};

namespace {

// Fixed-format sense has the key in byte 2, in byte 7 the count of bytes that follow it (10, so 8
// + 10 = 18 = kSenseLength), and the additional code in byte 12. Only as many bytes as the
// caller's buffer takes are copied: an mx_sb_len of 8 gives an sb_len_wr of 8.
void WriteSense(const sg_io_hdr_t& header, UMockdevIoctlData* sense, uint8_t key, uint8_t asc,
                sg_io_hdr_t* answer) {
    uint8_t bytes[kSenseLength] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, 0};
    answer->sb_len_wr =
        static_cast<unsigned char>(std::min<size_t>(kSenseLength, header.mx_sb_len));
    if (sense != nullptr) {
        std::memcpy(sense->data, bytes, answer->sb_len_wr);
    }
}

// A CHECK CONDITION answer: nothing moved, sense data as the device sent it.
void CheckCondition(const sg_io_hdr_t& request, UMockdevIoctlData* sense, uint8_t key, uint8_t asc,
                    sg_io_hdr_t* answer) {
    answer->status = kStatusCheckCondition;
    // masked_status is the status shifted right by one, so 0x02 becomes 0x01.
    answer->masked_status = kStatusCheckCondition >> 1;
    answer->driver_status = kDriverSense;
    // Nothing moved, so the whole transfer length is left over.
    answer->resid = static_cast<int>(request.dxfer_len);
    WriteSense(request, sense, key, asc, answer);
}

// Answers one SG_IO request on a drive's sg node, on umockdev's thread.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& drive = *static_cast<Drive*>(user);
    if (umockdev_ioctl_client_get_request(client) != SG_IO) {
        return FALSE;  // umockdev answers ENOTTY, as the kernel does for unknown requests
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // SG_IO carries no size: resolve the header, then the buffers it points to.
    GPtr<UMockdevIoctlData> headerData(
        umockdev_ioctl_data_resolve(arg, 0, sizeof(sg_io_hdr_t), nullptr));
    if (!headerData) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    auto* header = reinterpret_cast<sg_io_hdr_t*>(headerData->data);
    // Accepted requests use interface 'S', have no scatter list and a command block of 6 to 16
    // bytes; anything else completes with EINVAL.
    if (header->interface_id != 'S' || header->iovec_count != 0 || header->cmd_len < 6 ||
        header->cmd_len > 16) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    GPtr<UMockdevIoctlData> cdbData(umockdev_ioctl_data_resolve(
        headerData.get(), offsetof(sg_io_hdr_t, cmdp), header->cmd_len, nullptr));
    // A length of zero resolves no buffer; the check below then requires a buffer only where a
    // length was given.
    GPtr<UMockdevIoctlData> transferData(
        header->dxfer_len == 0
            ? nullptr
            : umockdev_ioctl_data_resolve(headerData.get(), offsetof(sg_io_hdr_t, dxferp),
                                          header->dxfer_len, nullptr));
    GPtr<UMockdevIoctlData> senseData(
        header->mx_sb_len == 0
            ? nullptr
            : umockdev_ioctl_data_resolve(headerData.get(), offsetof(sg_io_hdr_t, sbp),
                                          header->mx_sb_len, nullptr));
    if (!cdbData || (header->dxfer_len != 0 && !transferData) ||
        (header->mx_sb_len != 0 && !senseData)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    // Any other direction, such as a transfer both ways, is refused with EINVAL.
    sim::TransferDirection direction = sim::TransferDirection::None;
    switch (header->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            direction = sim::TransferDirection::Out;
            break;
        case SG_DXFER_FROM_DEV:
            direction = sim::TransferDirection::In;
            break;
        case SG_DXFER_NONE:
            break;
        default:
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
    }

    // The rest runs under the drive's lock, so Remove, InjectFault, Dump and Requests see each
    // request either not yet started or fully answered.
    std::lock_guard lock(drive.mutex);
    // Counted before the gone check, so requests refused after Remove are counted as well.
    ++drive.requests;
    if (drive.gone || !drive.token) {
        umockdev_ioctl_client_complete(client, -1, drive.gone ? ENODEV : ENOTTY);
        return TRUE;
    }
    // header is the buffer written back to the caller, so the request is copied before its output
    // fields are reset; the code below reads the original lengths from that copy.
    const sg_io_hdr_t request = *header;
    header->status = 0;
    header->masked_status = 0;
    header->msg_status = 0;
    header->host_status = 0;
    header->driver_status = 0;
    header->sb_len_wr = 0;
    header->resid = 0;
    header->duration = 1;
    // At most one entry is used up per request. nullopt or an empty queue means a normal answer,
    // and a faulted request never reaches the token model.
    std::optional<KernelFault> fault;
    if (!drive.faults.empty()) {
        fault = drive.faults.front();
        drive.faults.pop_front();
    }
    // EIO fails the ioctl itself and writes nothing back; the other faults complete it with status
    // fields set.
    if (fault == KernelFault::IoError) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (fault == KernelFault::HostStatus) {
        header->host_status = kHostNoConnect;
        header->resid = static_cast<int>(request.dxfer_len);
    } else if (fault == KernelFault::DriverStatus) {
        header->driver_status = kDriverTimeout;
        header->resid = static_cast<int>(request.dxfer_len);
    } else if (fault == KernelFault::CheckCondition) {
        CheckCondition(request, senseData.get(), 0x02 /* NOT READY */, 0x3A, header);
    } else if (fault == KernelFault::ResidBeyondLength) {
        // Status stays good but the residue exceeds the length: a dxfer_len of 256 reports a resid
        // of 768.
        header->resid = static_cast<int>(request.dxfer_len) + 512;
    } else if (request.cmd_len != 10) {
        CheckCondition(request, senseData.get(), 0x05 /* ILLEGAL REQUEST */, 0x20, header);
    } else {
        const auto* cdb = reinterpret_cast<const uint8_t*>(cdbData->data);
        auto* data = transferData ? reinterpret_cast<uint8_t*>(transferData->data) : nullptr;
        // Outgoing data is passed only for Out; the requested length is passed separately in every
        // direction.
        const auto answer =
            drive.token->PassThrough(std::span<const uint8_t, 10>(cdb, 10), direction,
                                     direction == sim::TransferDirection::Out
                                         ? std::span<const uint8_t>(data, request.dxfer_len)
                                         : std::span<const uint8_t>(),
                                     request.dxfer_len);
        if (!answer.ok) {
            // The device refuses the command block (unknown, out of range, injected).
            CheckCondition(request, senseData.get(), 0x05 /* ILLEGAL REQUEST */, 0x24, header);
        } else if (direction == sim::TransferDirection::In) {
            // Never copies more than the caller asked for, and the shortfall becomes the residue.
            // For example, a dxfer_len of 512 with 20 bytes answered moves 20 bytes and reports
            // 492. Out and None transfers keep a resid of 0.
            const size_t moved = std::min<size_t>(answer.dataIn.size(), request.dxfer_len);
            std::copy_n(answer.dataIn.begin(), moved, data);
            header->resid = static_cast<int>(request.dxfer_len - moved);
        }
    }
    // Only the three status fields decide info: ResidBeyondLength still gives SG_INFO_OK, while
    // host, driver and check-condition answers give SG_INFO_CHECK.
    const bool completed =
        header->status == 0 && header->host_status == 0 && header->driver_status == 0;
    header->info = completed ? SG_INFO_OK : SG_INFO_CHECK;
    umockdev_ioctl_client_complete(client, 0, 0);  // writes the changed buffers back
    return TRUE;
}

}  // namespace

TokenTestbed::TokenTestbed() : impl_(std::make_unique<Impl>()) {
    impl_->testbed.reset(umockdev_testbed_new());
    // Asked only after the testbed exists: umockdev caches the answer.
    if (!umockdev_in_mock_environment()) {
        std::fprintf(stderr, "token testbed: the program must run under umockdev-wrapper\n");
        std::abort();
    }
    GString root(umockdev_testbed_get_root_dir(impl_->testbed.get()));
    impl_->root = root.get();
    // Copied, truncated at PATH_MAX, before the flag is raised, so fstat() never reads a partly
    // written root.
    std::snprintf(gRoot, sizeof(gRoot), "%s", impl_->root.c_str());
    gRootSet = true;
}

TokenTestbed::~TokenTestbed() {
    // Lowered first, so fstat() stops rewriting results before the testbed goes. Afterwards Impl's
    // members are destroyed in reverse order, so drives, with their tokens and handlers, go before
    // the testbed.
    gRootSet = false;
    for (const auto& drive : impl_->drives) {
        if (drive->handler) {
            umockdev_testbed_detach_ioctl(impl_->testbed.get(), GenericNode(drive->number).c_str(),
                                          nullptr);
        }
    }
}

// Builds the chain top-down, creating each device under its parent's syspath so that parents are
// announced before children. Then come the sg device, the token model and the nodes, and last the
// block device.
int TokenTestbed::Impl::Add(const Identity& identity, bool usb,
                            std::optional<sim::TokenOptions> tokenOptions,
                            TokenTestbed::GenericReady generic) {
    auto drive = std::make_unique<Drive>();
    // The count of drives so far, which becomes the drive's index after the push_back below.
    const int n = static_cast<int>(drives.size());
    const std::string number = std::to_string(n);
    drive->number = n;
    drive->identity = identity;
    drive->usb = usb;

    std::vector<std::string> above;  // top-down
    std::string host;
    if (usb) {
        // Each USB drive gets its own port: drive 0 is 2-1 with interface 2-1:1.0, and drive 1 is
        // 2-2.
        const std::string port = "2-" + std::to_string(n + 1);
        above.push_back(AddDevice("usb", "pci0000:00/0000:00:14.0/usb2/" + port, "",
                                  {"idVendor", "1b1c", "idProduct", "0a01", "product", "Token"},
                                  {"DEVTYPE", "usb_device", "DRIVER", "usb"}));
        above.push_back(AddDevice(
            "usb", port + ":1.0", above.back(),
            {"bInterfaceClass", "08", "bInterfaceSubClass", "02", "bInterfaceProtocol", "50"},
            {"DEVTYPE", "usb_interface", "DRIVER", "usb-storage"}));
        host = AddDevice("scsi", "host" + number, above.back(), {}, {"DEVTYPE", "scsi_host"});
    } else {
        // The SCSI host hangs under an ATA port with no USB ancestors, so the chain and ID_BUS are
        // what differ from a token.
        host = AddDevice("scsi",
                         "pci0000:00/0000:00:17.0/ata" + std::to_string(n + 1) + "/host" + number,
                         "", {}, {"DEVTYPE", "scsi_host"});
    }
    above.push_back(host);
    // Host n, then zeros: drive 1 is 1:0:0:0 under target1:0:0.
    const std::string lun = number + ":0:0:0";
    above.push_back(
        AddDevice("scsi", "target" + number + ":0:0", host, {}, {"DEVTYPE", "scsi_target"}));
    const std::string scsiDevice = AddDevice("scsi", lun, above.back(),
                                             {"type", "5", "vendor", identity.scsiVendor, "model",
                                              identity.scsiModel, "rev", identity.revision},
                                             {"DEVTYPE", "scsi_device", "DRIVER", "sr"});
    above.push_back(scsiDevice);

    const std::string sgNode = "/dev/sg" + number;
    const std::string srNode = "/dev/sr" + number;
    const std::string sgNumber = "21:" + number;
    const std::string srNumber = "11:" + number;
    // The kernel's links: <scsi device>/generic -> scsi_generic/sgN, and sgN/device and
    // srN/device -> the SCSI device. They exist before a device's "add" goes out (udev
    // announces a device only once the kernel set it up); umockdev sends "add" as it
    // creates a device, so the directories and links are made first.
    const std::string up = "../../../" + lun;
    // up is resolved from <scsi device>/scsi_generic/sgN: three steps climb to the SCSI device's
    // parent, so ../../../1:0:0:0 points back at the SCSI device; block/srN is just as deep.
    umockdev_testbed_set_attribute_link(testbed.get(), scsiDevice.c_str(), "generic",
                                        ("scsi_generic/sg" + number).c_str());
    LinkAhead(scsiDevice + "/scsi_generic/sg" + number, "device", up);
    LinkAhead(scsiDevice + "/block/sr" + number, "device", up);
    // sg first, so that sr's "add" arrives with its generic sibling in place.
    const std::string sg =
        AddDevice("scsi_generic", "scsi_generic/sg" + number, scsiDevice, {"dev", sgNumber.c_str()},
                  {"DEVNAME", sgNode.c_str(), "MAJOR", "21", "MINOR", number.c_str()});
    // Only tokens get a model and an SG_IO handler.
    if (tokenOptions) {
        // A serial of eight zero bytes is replaced with DefaultSerial of the id this token is
        // about to receive.
        if (tokenOptions->serial == std::array<uint8_t, 8>{}) {
            tokenOptions->serial = sim::DefaultSerial(nextTokenId);
        }
        // The id is used and then advanced, so the first token is 1 and the next is 2.
        drive->token = std::make_unique<sim::Token>(nextTokenId++, std::move(*tokenOptions));
        drive->handler.reset(umockdev_ioctl_base_new());
        // The handler keeps the raw Drive pointer; moving the unique_ptr into drives does not move
        // the Drive.
        g_signal_connect(drive->handler.get(), "handle-ioctl", G_CALLBACK(OnIoctl), drive.get());
    }
    // With AfterBlock, the sg device is already in sysfs, but its /dev node and handler wait for
    // AnnounceGenericNode.
    if (generic == TokenTestbed::GenericReady::BeforeBlock) {
        MakeGenericNode(*drive);
    }
    // The block node exists before the block device's "add" goes out, so a listener that opens it
    // on that event finds it.
    WriteNode(srNode, true);

    const std::string sr = AddDevice("block", "block/sr" + number, scsiDevice,
                                     {"dev", srNumber.c_str(), "removable", "1", "size", "0"},
                                     {"DEVNAME",     srNode.c_str(),
                                      "DEVTYPE",     "disk",
                                      "MAJOR",       "11",
                                      "MINOR",       number.c_str(),
                                      "ID_CDROM",    "1",
                                      "ID_TYPE",     "cd",
                                      "ID_BUS",      usb ? "usb" : "ata",
                                      "ID_VENDOR",   identity.vendor,
                                      "ID_MODEL",    identity.model,
                                      "ID_REVISION", identity.revision});

    // Leaf first: sr, sg, then the top-down list reversed, from the SCSI device up to the topmost
    // ancestor.
    drive->syspaths = {sr, sg};
    drive->syspaths.insert(drive->syspaths.end(), above.rbegin(), above.rend());
    drives.push_back(std::move(drive));
    return n;
}

int TokenTestbed::AddToken(sim::TokenOptions options, GenericReady generic) {
    return impl_->Add(kToken, true, std::move(options), generic);
}

int TokenTestbed::AddOtherCdrom() {
    return impl_->Add(kOtherDrive, true, std::nullopt);
}

int TokenTestbed::AddNonUsbDrive() {
    return impl_->Add(kToken, false, std::nullopt);
}

void TokenTestbed::AnnounceGenericNode(int number) {
    Drive& drive = impl_->Get(number);
    impl_->MakeGenericNode(drive);
    // Makes the node and attaches the handler, then repeats the sg device's "add" so listeners can
    // use the node now.
    umockdev_testbed_uevent(impl_->testbed.get(), drive.syspaths[1].c_str(), "add");
}

void TokenTestbed::Change(int drive) {
    // syspaths.front() is the block device srN.
    umockdev_testbed_uevent(impl_->testbed.get(), impl_->Get(drive).syspaths.front().c_str(),
                            "change");
}

void TokenTestbed::Remove(int number) {
    Drive& drive = impl_->Get(number);
    {
        // Set under the lock, so any SG_IO arriving from here on, even on descriptors still open,
        // fails with ENODEV.
        std::lock_guard lock(drive.mutex);
        drive.gone = true;
    }
    // A device leaves sysfs silently: its "remove" goes out first, while it still exists.
    umockdev_testbed_uevent(impl_->testbed.get(), drive.syspaths[1].c_str(), "remove");
    umockdev_testbed_uevent(impl_->testbed.get(), drive.syspaths[0].c_str(), "remove");
    // Removed leaf first, in syspaths order, so no parent leaves before its children.
    for (const auto& syspath : drive.syspaths) {
        umockdev_testbed_remove_device(impl_->testbed.get(), syspath.c_str());
    }
    RemoveNodes(number);
}

void TokenTestbed::RemoveNodes(int drive) {
    const std::string number = std::to_string(impl_->Get(drive).number);
    for (const char* node : {"/dev/sr", "/dev/sg"}) {
        // unlink() failures are ignored, so nodes that are already gone cause no error.
        unlink((impl_->root + node + number).c_str());
    }
}

std::string TokenTestbed::DevicePath(int drive) const {
    const Identity& id = impl_->Get(drive).identity;
    // Lower-cased ASCII; for kToken this equals kTokenHardwareId, so drive 0 yields "/dev/sr0#"
    // followed by that id.
    std::string hardwareId =
        std::string("cdrom&ven_") + id.vendor + "&prod_" + id.model + "&rev_" + id.revision;
    std::transform(hardwareId.begin(), hardwareId.end(), hardwareId.begin(), [](unsigned char c) {
        return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
    });
    return "/dev/sr" + std::to_string(drive) + "#" + hardwareId;
}

std::string TokenTestbed::GenericNode(int drive) const {
    return "/dev/sg" + std::to_string(impl_->Get(drive).number);
}

void TokenTestbed::InjectFault(int number, KernelFault fault, unsigned count, unsigned after) {
    Drive& drive = impl_->Get(number);
    std::lock_guard lock(drive.mutex);
    // Appended behind whatever is queued, so `after` counts from the end of the queue. On an empty
    // queue, InjectFault(d, IoError, 2, 1) gives one normal answer, then two EIO failures, then
    // normal answers again.
    drive.faults.insert(drive.faults.end(), after, std::nullopt);
    drive.faults.insert(drive.faults.end(), count, fault);
}

nlohmann::json TokenTestbed::Dump(int number) {
    Drive& drive = impl_->Get(number);
    std::lock_guard lock(drive.mutex);
    // A drive without a token dumps as a null JSON value; the lock keeps a dump from landing in
    // the middle of a request.
    return drive.token ? drive.token->Dump(DevicePath(number)) : nlohmann::json();
}

// Read under the lock, because OnIoctl increments it on umockdev's thread.
uint64_t TokenTestbed::Requests(int number) {
    Drive& drive = impl_->Get(number);
    std::lock_guard lock(drive.mutex);
    return drive.requests;
}

}  // namespace kov::testing
