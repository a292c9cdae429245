// The batch page and the information page with the real engine library against kovsim
// tokens: the engine is loaded the way the program loads it (a copy lies beside this test
// program), and both the engine and the pages find the tokens on the simulated bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "info_page.h"
#include "initialization_page.h"
#include "shell/fast_clock_platform.h"
#include "shell/page_test_support.h"
#include "sqlite_store.h"
#include "string_table.h"
#include "support/simulated_bus.h"
#include "support/simulated_bus_environment.h"
#include "support/token_dump.h"

namespace {

using kov::batch::BatchCounts;
using kov::testing::DumpSerial;
using kov::testing::FastClockPlatform;
using kov::testing::MessageRecorder;
using kov::testing::ScratchDirectory;
using kov::testing::SerialInInformationFile;
using kov::testing::SettingsText;
using kov::testing::SimulatedBus;
using kov::testing::SimulatedBusEnvironment;
using nlohmann::json;

// Each wait below polls up to this long; the engine runs on real time even though the front end's
// pauses are shortened.
constexpr int kTimeoutMs = 20000;

// One bus for the program.
const auto* const kBusEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimulatedBusEnvironment(KOVSIM_PATH));

// The inotify descriptors of this process that watch something. The engine's hot-plug
// monitor on the simulated bus is one: once it appears, insertions are seen.
std::set<std::string> InotifyWatches() {
    // Walks the process's descriptors, keeps those whose link is an inotify instance and whose
    // fdinfo lists at least one watch. If /proc cannot be opened the set is empty, so the size
    // comparisons in the tests would never rise.
    std::set<std::string> found;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(fds)) {
        const std::string fd = entry->d_name;
        // readlink does not add a terminator; reading at most 63 bytes into a zeroed 64-byte
        // buffer leaves one. The "." and ".." entries fail readlink and are skipped.
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + fd;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target) != "anon_inode:inotify") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + fd);
        const std::string text((std::istreambuf_iterator<char>(info)), {});
        // An inotify instance with no watches has no such line, so only descriptors already
        // watching something are counted.
        if (text.find("inotify wd:") != std::string::npos) {
            found.insert(fd);
        }
    }
    closedir(fds);
    return found;
}

// The dump holds file data as hex text, two characters per byte, so byte n sits at characters 2n
// and 2n+1 of file A001. Without that file the result is empty and std::stoul in the callers
// throws.
std::string InfoFileByte(const json& dump, size_t offset) {
    for (const auto& file : dump["files"]) {
        if (file["fid"] == "A001") {
            return file["data"].get<std::string>().substr(2 * offset, 2);
        }
    }
    return {};
}

// Byte i is shifted by 8 * i, so bytes 10 27 00 00 give 0x2710, which is 10000.
uint32_t LittleEndian(const json& dump, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= std::stoul(InfoFileByte(dump, offset + i), nullptr, 16) << (8 * i);
    }
    return value;
}

class PagesE2E : public ::testing::Test {
  protected:
    // English resources make LoadResString return the texts the labels are compared with; the
    // button arrangement is forgotten so none carries over from an earlier test.
    void SetUp() override {
        ASSERT_NE(SimulatedBusEnvironment::Bus(), nullptr);
        SetResourceLanguage(ResourceLanguage::English);
        CInitializationPage::ForgetButtonArrangement();
    }
    void TearDown() override {
        // Removing every token leaves the shared bus empty for the next test, since the bus lives
        // for the whole program.
        bus.UnplugAll();
        SetResourceLanguage(std::nullopt);
    }

    std::unique_ptr<CInitializationPage> ShowBatchPage(const std::string& settings) {
        // The page runs on the fast clock platform and reads its settings from a file written to
        // the scratch directory.
        auto page = std::make_unique<CInitializationPage>(nullptr, platform);
        page->SetSettingsFile(dir.Write("kovformat.ini", settings));
        page->show();
        // Processing events lets work queued by show run before the test starts clicking.
        QApplication::processEvents();
        return page;
    }
    static bool WaitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, kTimeoutMs);
    }
    static bool Shows(const CColorLabel& label, const QString& text) {
        return label.Text() == text;
    }
    // Formats the token present with a run without auto-batch; true on success.
    bool FormatPresentToken(CInitializationPage& page) {
        // The label may already show a count, so the wait looks for any change and for the worker
        // to stop.
        const QString before = page.SuccessLabel().Text();
        QTest::mouseClick(&page.StartButton(), Qt::LeftButton);
        return WaitFor(
            [&] { return page.SuccessLabel().Text() != before && !page.Runner().WorkerRunning(); });
    }

    // The bus is the one from the global environment, shared by all tests, while platform,
    // directory and recorder are new for each test.
    SimulatedBus& bus = *SimulatedBusEnvironment::Bus();
    FastClockPlatform platform;
    ScratchDirectory dir{"kov_pages_e2e"};
    MessageRecorder messages;
};

TEST_F(PagesE2E, AutoBatchFormatsThreeTokensInsertedOneAfterAnother) {
    auto page = ShowBatchPage(SettingsText(true, true, false));
    ASSERT_TRUE(page->AutoBatchBox().isChecked());
    ASSERT_TRUE(page->PkiInitializeBox().isChecked());
    const std::set<std::string> watchesBefore = InotifyWatches();

    QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
    // No token yet: the run waits for one, with its hot-plug monitor watching the bus.
    ASSERT_TRUE(WaitFor([&] { return InotifyWatches().size() > watchesBefore.size(); }));
    QApplication::processEvents();
    EXPECT_FALSE(page->StartButton().isEnabled());
    EXPECT_FALSE(page->PkiInitializeBox().isEnabled());

    for (int token = 1; token <= 3; ++token) {
        SCOPED_TRACE(token);
        const auto id = bus.Plug();
        ASSERT_TRUE(id.has_value());
        // Each inserted token is formatted in turn, so the success count equals the loop index.
        ASSERT_TRUE(WaitFor([&] { return Shows(page->SuccessLabel(), QString::number(token)); }));
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(114));
        EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
        EXPECT_EQ(page->TotalLabel().Text(), QString::number(token));
        EXPECT_EQ(page->FailureLabel().Text(), QStringLiteral("0"));
        EXPECT_EQ(page->ProgressBar().maximum(), 10);
        EXPECT_EQ(page->ProgressBar().value(), 10);

        // The token was built from the settings file: its PINs carry its retry limits.
        const json dump = bus.Dump(*id);
        EXPECT_EQ(dump["stats"]["mac_failures"], 0);
        std::map<int, std::string> retries;
        for (const auto& pin : dump["pins"]) {
            retries[pin["id"].get<int>()] = pin["retry"];
        }
        // These retry values come from the settings file, which is how the dump proves the token
        // was built from it.
        EXPECT_EQ(retries[0], "33");
        EXPECT_EQ(retries[1], "55");

        ASSERT_TRUE(bus.Unplug(*id));
        // Unplugging returns the status to its waiting text in black and empties the progress bar.
        ASSERT_TRUE(WaitFor([&] { return Shows(page->StatusLabel(), LoadResString(113)); }));
        EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(0, 0, 0));
        EXPECT_EQ(page->ProgressBar().value(), 0);
    }
    // Matches the labels: three tokens, three successes, no failures.
    EXPECT_EQ(page->Runner().Counts(), (BatchCounts{3, 3, 0}));
    EXPECT_TRUE(messages.ids.empty());
    EXPECT_TRUE(page->StopButton().isEnabled()) << "waiting for the next token";

    // Stop ends auto-batch, so Start comes back and Stop is disabled.
    QTest::mouseClick(&page->StopButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(page->StatusLabel().Text(), LoadResString(107));
    EXPECT_TRUE(page->StartButton().isEnabled());
    EXPECT_FALSE(page->StopButton().isEnabled());
    EXPECT_FALSE(page->Runner().AutoBatch());
}

TEST_F(PagesE2E, ATokenInsertedBesideAFormattedOneIsTheOneFormatted) {
    // This token is in before the page exists, so the first Start formats it at once.
    const auto first = bus.Plug();
    ASSERT_TRUE(first.has_value());
    auto page = ShowBatchPage(SettingsText(true, true, false));
    const std::set<std::string> watchesBefore = InotifyWatches();
    QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Shows(page->SuccessLabel(), QStringLiteral("1")); }));
    // The second token must be plugged only after the monitor is watching, or its insertion could
    // be missed.
    ASSERT_TRUE(WaitFor([&] { return InotifyWatches().size() > watchesBefore.size(); }));
    // The exchange count taken now proves later that this token is not touched again.
    const uint64_t firstDone = bus.Dump(*first)["stats"]["exchanges"];

    // The first token stays in while the second goes in: the second is formatted.
    const auto second = bus.Plug();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(WaitFor([&] { return Shows(page->SuccessLabel(), QStringLiteral("2")); }));
    const uint64_t secondDone = bus.Dump(*second)["stats"]["exchanges"];
    for (const uint32_t id : {*first, *second}) {
        SCOPED_TRACE(id);
        const json dump = bus.Dump(id);
        // Both tokens must carry their own serial in the information file, showing each was
        // formatted once as itself.
        EXPECT_EQ(SerialInInformationFile(dump), DumpSerial(dump));
    }
    EXPECT_EQ(bus.Dump(*first)["stats"]["exchanges"], firstDone) << "not formatted again";

    // A token that answers nothing: one failure, and no other token is formatted instead.
    ASSERT_TRUE(bus.Plug({"--fail-next", "1000000"}).has_value());
    ASSERT_TRUE(WaitFor([&] { return Shows(page->FailureLabel(), QStringLiteral("1")); }));
    EXPECT_EQ(messages.ids, std::vector<int>{1051});
    EXPECT_EQ(page->Runner().Counts(), (BatchCounts{3, 2, 1}));
    EXPECT_EQ(bus.Dump(*first)["stats"]["exchanges"], firstDone);
    EXPECT_EQ(bus.Dump(*second)["stats"]["exchanges"], secondDone);
    QTest::mouseClick(&page->StopButton(), Qt::LeftButton);
}

// The page keeps one record per token result where [Records] says, through the runner,
// and leaves a token provisioned before as it is (the default of AlreadyProvisioned),
// saying where and when it was provisioned.
TEST_F(PagesE2E, EachResultIsRecordedAndATokenProvisionedBeforeIsSkipped) {
    const auto id = bus.Plug();
    ASSERT_TRUE(id.has_value());
    // The records store lives in the scratch directory and is named in a [Records] section
    // appended to the settings.
    const std::string records = dir.File("records.db");
    auto page = ShowBatchPage(SettingsText(false, true, false) + "[Records]\nStore=" + records +
                              "\nStation=desk-gui\n");
    ASSERT_TRUE(FormatPresentToken(*page));
    ASSERT_EQ(page->SuccessLabel().Text(), QStringLiteral("1"));
    // Opens the store anew on each call and gathers every record with an empty filter, so it sees
    // what the page wrote to disk.
    const auto stored = [&] {
        std::string error;
        auto store = kov::records::SqliteRecordsStore::Open(records, &error);
        std::vector<kov::records::ProvisioningRecord> found;
        EXPECT_TRUE(store) << error;
        if (store) {
            store->Find({}, [&](const kov::records::ProvisioningRecord& r) { found.push_back(r); });
        }
        return found;
    };
    const auto first = stored();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].serial, DumpSerial(bus.Dump(*id)));
    EXPECT_EQ(first[0].station, "desk-gui");
    EXPECT_EQ(first[0].resultName, "Success");
    EXPECT_EQ(first[0].operations, "pki");

    // Start again with the token still in: read, looked up, left alone.
    const uint64_t exchanges = bus.Dump(*id)["stats"]["exchanges"];
    QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
    // The expected text keeps the first 16 characters of the stored UTC time with T replaced by a
    // space, so date, hours and minutes.
    const QString skipped =
        QStringLiteral("Skipped: provisioned on desk-gui at %1 UTC")
            .arg(QString::fromStdString(kov::records::FormatUtc(first[0].timeMs))
                     .left(16)
                     .replace('T', ' '));
    ASSERT_TRUE(WaitFor([&] {
        return Shows(page->StatusLabel(), skipped) && !page->Runner().WorkerRunning();
    })) << page->StatusLabel().Text().toStdString();
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("2"));
    EXPECT_EQ(page->SuccessLabel().Text(), QStringLiteral("1"));
    EXPECT_EQ(page->FailureLabel().Text(), QStringLiteral("0"));
    // Two tokens seen, one success, no failure and one skipped.
    EXPECT_EQ(page->Runner().Counts(), (BatchCounts{2, 1, 0, 1}));
    EXPECT_TRUE(messages.ids.empty());
    EXPECT_EQ(stored().size(), 1u);
    // Fewer than 20 exchanges on the second pass shows the token was only read, not formatted
    // again.
    EXPECT_LT(bus.Dump(*id)["stats"]["exchanges"].get<uint64_t>() - exchanges, 20u)
        << "only the information was read";
}

TEST_F(PagesE2E, AFailedTokenRaisesItsMessageThenCountsAsAFailure) {
    struct Case {
        std::vector<std::string> plug;
        int message;
    };
    // Each case pairs options for the simulated token with the message id the page must raise.
    const Case cases[] = {
        {{"--reset-length", "16"}, 1051},  // the engine's internal error
        {{"--unplug-after", "40"}, 1050},  // pulled during the PKI initialisation
    };
    auto page = ShowBatchPage(SettingsText(false, true, false));
    QString failuresWhileOpen;
    // The hook records the failure label while the message is open, proving the count rises only
    // after it closes.
    messages.onMessage = [&](int) { failuresWhileOpen = page->FailureLabel().Text(); };
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(bus.Plug(c.plug).has_value());
        QTest::mouseClick(&page->StartButton(), Qt::LeftButton);
        ++failures;
        ASSERT_TRUE(WaitFor([&] {
            return Shows(page->FailureLabel(), QString::number(failures)) &&
                   !page->Runner().WorkerRunning();
        }));
        EXPECT_EQ(messages.ids.back(), c.message);
        EXPECT_EQ(failuresWhileOpen, QString::number(failures - 1))
            << "counted only after the message was closed";
        EXPECT_EQ(page->StatusLabel().Text(), LoadResString(113));
        // After a failure the status shows its text in red rather than black.
        EXPECT_EQ(page->StatusLabel().ForeColor(), QColor(255, 0, 0));
        EXPECT_EQ(page->ProgressBar().value(), 0);
        EXPECT_EQ(page->SuccessLabel().Text(), QStringLiteral("0"));
        QApplication::processEvents();
        EXPECT_TRUE(page->StartButton().isEnabled()) << "the run without auto-batch ended";
        // Unplugging between cases makes the next Start see only the next faulty token.
        bus.UnplugAll();
    }
    EXPECT_EQ(messages.ids.size(), 2u);
    // Every message must be raised on the GUI thread, even though the failures happen in the
    // worker.
    EXPECT_FALSE(messages.offGuiThread);
    EXPECT_EQ(page->TotalLabel().Text(), QStringLiteral("2"));
}

TEST_F(PagesE2E, InformationPageShowsTheTenValuesOfAFormattedToken) {
    const auto id = bus.Plug();
    ASSERT_TRUE(id.has_value());
    {
        auto page = ShowBatchPage(SettingsText(false, true, false));
        ASSERT_TRUE(FormatPresentToken(*page));
        ASSERT_EQ(page->SuccessLabel().Text(), QStringLiteral("1"));
    }
    const json dump = bus.Dump(*id);

    CInfoPage info(nullptr, platform);
    info.show();
    QTest::mouseClick(&info.ButtonGetInformation(), Qt::LeftButton);
    ASSERT_TRUE(messages.ids.empty());
    // Renders one byte of the information file in decimal, as the page shows it.
    const auto byte = [&](size_t offset) {
        return QString::number(std::stoul(InfoFileByte(dump, offset), nullptr, 16));
    };
    // The ten expected fields in page order: serial, two bytes joined by a dot, two fixed values,
    // a signed 32-bit value, one byte, then limit and retries for the two PINs.
    const QStringList expected = {
        QString::fromStdString(dump["serial"].get<std::string>()),
        byte(104) + "." + byte(105),
        QStringLiteral("00 00 00 00"),
        QStringLiteral("30000"),
        QString::number(static_cast<int32_t>(LittleEndian(dump, 90))),
        byte(96),
        QStringLiteral("5"),  // SO PIN: limit and retries left from SOPINRetry
        QStringLiteral("5"),
        QStringLiteral("3"),  // user PIN: UserPINRetry
        QStringLiteral("3"),
    };
    QStringList shown;
    for (int i = 0; i < 10; ++i) {
        shown << info.Field(i).text();
    }
    EXPECT_EQ(shown, expected);
    EXPECT_FALSE(shown[0].isEmpty());

    // Without the engine library the query stops silently: the fields stay as they are.
    platform.libraryMissing = true;
    // With the library missing no message is raised and every field keeps its earlier text.
    QTest::mouseClick(&info.ButtonGetInformation(), Qt::LeftButton);
    platform.libraryMissing = false;
    EXPECT_TRUE(messages.ids.empty());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(info.Field(i).text(), expected[i]) << i;
    }

    // Without a token: message 132, fields unchanged.
    bus.UnplugAll();
    // With no token the page raises message 132 and leaves the fields as they were.
    QTest::mouseClick(&info.ButtonGetInformation(), Qt::LeftButton);
    EXPECT_EQ(messages.ids, std::vector<int>{132});
    EXPECT_EQ(info.Field(0).text(), expected[0]);
}

}  // namespace
