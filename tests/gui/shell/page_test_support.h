// Helpers shared by the batch page's tests: a scratch directory with a settings file, and
// a recorder that answers the tool's error messages instead of a modal box.
#pragma once

#include <QApplication>
#include <QThread>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "error_message.h"

namespace kov::testing {

// Records every error message (string id) and answers it at once; remembers whether one
// was ever shown off the GUI thread.
class MessageRecorder {
  public:
    MessageRecorder() {
        previous_ = SetErrorMessageHandler([this](QWidget*, int stringId) {
            ids.push_back(stringId);
            offGuiThread |= QThread::currentThread() != QApplication::instance()->thread();
            if (onMessage) {
                onMessage(stringId);
            }
        });
    }
    ~MessageRecorder() { SetErrorMessageHandler(previous_); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<int> ids;
    bool offGuiThread = false;
    // Runs while the message is "open", before it is answered.
    std::function<void(int stringId)> onMessage;

  private:
    ErrorMessageHandler previous_;
};

// A scratch directory removed with the object.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(const std::string& tag)
        : path_(std::filesystem::temp_directory_path() /
                (tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter_++))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes name with contents; returns its path.
    std::string Write(const std::string& name, const std::string& contents) const {
        std::ofstream(path_ / name, std::ios::binary) << contents;
        return File(name);
    }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// A settings file: the three options, the PKI parameters and image names.
inline std::string SettingsText(bool autoBatch, bool pki, bool updateIso,
                                const std::string& isoName = "image.iso",
                                const std::string& sigName = "image.sig") {
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    return std::string("[Format Options]\nBatchFormat=") + flag(autoBatch) +
           "\nPKIFormat=" + flag(pki) + "\nUpdateISO=" + flag(updateIso) +
           "\n\n[PKI Parameters]\nSOPIN=12345678\nUserPIN=1234\nSOPINRetry=5\n"
           "UserPINRetry=3\nTokenName=Station 7\nRSACount=9\n\n[ISOFile Options]\nISOName=" +
           isoName + "\nSIGName=" + sigName + "\n";
}

}  // namespace kov::testing
