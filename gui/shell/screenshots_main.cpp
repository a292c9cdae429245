// kovformat_screenshots OUTDIR [PREFIX] [--kovsim PATH]: renders the main window with
// each page shown, and the About box, to PNG files in OUTDIR (PREFIX-init.png,
// PREFIX-info.png, PREFIX-station.png, PREFIX-about.png; PREFIX defaults to "kovformat").
//
// With --kovsim, the window then runs a batch through its own buttons against the
// simulated bus named by KOVINIT_SIMBUS (where the engine and the pages find their
// tokens), plugging and unplugging tokens with that kovsim program: a good token, one
// whose reset answer is wrong (its error message is PREFIX-error.png), and a slow good
// one (PREFIX-init-running.png while it is formatted). Then PREFIX-init-after.png shows
// the page after the batch; Stop and Start again with the last token still in leave it as
// it is, provisioned before (PREFIX-init-skipped.png); PREFIX-info-after.png shows its
// information. The provisioning records go where the settings say (the script points
// XDG_DATA_HOME at a folder of its own).
// Then the station page provisions eight tokens at once, the batch's last token among
// them: PREFIX-station-running.png shows them in mixed states (provisioned already, done,
// failed, being formatted, settling), PREFIX-station-after.png once all are done.
//
// The language follows the locale (LANG) or KOVFORMAT_LANG, as in the program itself.
// Exit code 0 when every file was written and the batch went as described, 1 otherwise.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

#include <functional>
#include <optional>

#include "about_dialog.h"
#include "error_message.h"
#include "format_app.h"
#include "images.h"
#include "main_dialog.h"
#include "station_page_policy.h"
#include "string_table.h"

namespace {

bool Save(QWidget& widget, const QString& path) {
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    QTextStream(ok ? stdout : stderr) << (ok ? "wrote " : "could not write ") << path << '\n';
    return ok;
}

// Runs the event loop until condition holds; false after 30 s without it.
bool WaitFor(const std::function<bool()>& condition, const char* what) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(30000)) {
            QTextStream(stderr) << "gave up waiting for " << what << '\n';
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Keeps the window live for a while, as an operator's hands take time between tokens.
// The engine's hot-plug monitor starts when the run begins to wait; a token pulled in
// the same instant would not be seen, as on a real machine.
void OperatorPause() {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(1000)) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The simulated bus, driven through the kovsim program; every action comes after an
// operator's pause.
class Bus {
  public:
    Bus(QString kovsim, QString directory)
        : kovsim_(std::move(kovsim)), directory_(std::move(directory)) {}

    // The new token's id, or nullopt.
    std::optional<QString> Plug(const QStringList& options = {}) {
        OperatorPause();
        const std::optional<QString> out = Run(QStringList{"plug", "--bus", directory_} + options);
        if (!out) {
            return std::nullopt;
        }
        return out->trimmed();
    }
    bool Unplug(const QString& id) {
        OperatorPause();
        return Run({"unplug", "--bus", directory_, id}).has_value();
    }

  private:
    std::optional<QString> Run(const QStringList& args) {
        QProcess process;
        process.start(kovsim_, args);
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            QTextStream(stderr) << "kovsim " << args.join(' ') << " failed\n";
            return std::nullopt;
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QString kovsim_;
    QString directory_;
};

// The batch: each step waits for the page to show its outcome; the first step that does
// not come out as expected ends the batch (false).
bool RunBatch(CMainDialog& dialog, Bus& bus, const QDir& out, const QString& prefix) {
    const auto file = [&](const char* name) { return out.filePath(prefix + "-" + name + ".png"); };
    bool saved = true;
    SetErrorMessageHandler([&](QWidget* parent, int stringId) {
        auto box = CreateErrorMessageBox(parent, stringId);
        box->show();
        saved &= Save(*box, file("error"));
    });
    struct RestoreMessages {
        ~RestoreMessages() { SetErrorMessageHandler({}); }
    } restoreMessages;

    dialog.SwitchPage(0);  // shown again: settings read afresh, counts from 0
    CInitializationPage& page = dialog.InitializationPage();
    const auto shows = [](const CColorLabel& label, const QString& text) {
        return [&label, text] { return label.Text() == text; };
    };
    // The prompt after a removal, in black (a failure shows it in red).
    const auto attachPrompt = [&] {
        return page.StatusLabel().Text() == LoadResString(113) &&
               page.StatusLabel().ForeColor() == Qt::black;
    };

    // A good token present at Start, then pulled: the run waits for insertions now.
    const std::optional<QString> first = bus.Plug();
    page.StartButton().click();
    if (!first || !WaitFor(shows(page.SuccessLabel(), "1"), "the first token") ||
        !bus.Unplug(*first) || !WaitFor(attachPrompt, "the first token's removal")) {
        return false;
    }
    // A token whose reset answer is wrong: "Inter error", counted as a failure.
    const std::optional<QString> broken = bus.Plug({"--reset-length", "16"});
    if (!broken || !WaitFor(shows(page.FailureLabel(), "1"), "the failing token") ||
        !bus.Unplug(*broken) || !WaitFor(attachPrompt, "the failing token's removal")) {
        return false;
    }
    // A slow good token, pictured while it is formatted and after; it stays plugged for
    // the information page.
    const std::optional<QString> slow = bus.Plug({"--latency-ms", "15"});
    if (!slow || !WaitFor([&] { return page.ProgressBar().value() >= 4; }, "progress")) {
        return false;
    }
    saved &= Save(dialog, file("init-running"));
    if (!WaitFor(shows(page.SuccessLabel(), "2"), "the third token")) {
        return false;
    }
    saved &= Save(dialog, file("init-after"));

    // The last token, provisioned now, still in: a new run looks its serial up and leaves
    // it alone (Total 4, neither a success nor a failure).
    page.StopButton().click();
    if (!WaitFor([&] { return page.StartButton().isEnabled(); }, "Start after Stop")) {
        return false;
    }
    page.StartButton().click();
    if (!WaitFor(shows(page.TotalLabel(), "4"), "the provisioned token to be skipped") ||
        page.SuccessLabel().Text() != "2" || page.FailureLabel().Text() != "1") {
        return false;
    }
    saved &= Save(dialog, file("init-skipped"));

    dialog.SwitchPage(1);
    dialog.InfoPage().ButtonGetInformation().click();
    saved &= Save(dialog, file("info-after"));
    return saved && !dialog.InfoPage().Field(0).text().isEmpty();
}

// The station page with eight tokens in mixed states: three good ones and two that fail
// (a wrong reset answer, a token that answers nothing) are done, two slow ones are being
// formatted, and the eighth has just been attached and settles. Then the page once every
// token is done.
bool RunStation(CMainDialog& dialog, Bus& bus, const QDir& out, const QString& prefix) {
    const auto file = [&](const char* name) { return out.filePath(prefix + "-" + name + ".png"); };
    dialog.SwitchPage(2);
    CStationPage& page = dialog.StationPage();
    // The batch's last token is still in: attached first, it is provisioned already.
    const QStringList plugs[] = {
        {},
        {},
        {"--reset-length", "16"},
        {"--fail-next", "1000000"},
        {"--latency-ms", "150"},
        {"--latency-ms", "150"},
    };
    for (const QStringList& options : plugs) {
        if (!bus.Plug(options)) {
            return false;
        }
    }
    page.StartButton().click();
    const auto tile = [&](uint64_t number) -> const CStationTile* {
        const auto found = page.Tiles().find(number);
        return found == page.Tiles().end() ? nullptr : found->second;
    };
    const auto shows = [&](uint64_t number, int stringId) {
        const CStationTile* t = tile(number);
        return t != nullptr && t->StatusLabel().Text().startsWith(
                                   LoadResString(stringId).section(QLatin1Char('%'), 0, 0));
    };
    const auto done = [&](uint64_t number) {
        return shows(number, kov::station::IDS_TILE_ALREADY_PROVISIONED) ||
               (tile(number) != nullptr && (tile(number)->StatusLabel().ForeColor() == Qt::blue ||
                                            tile(number)->StatusLabel().ForeColor() == Qt::red));
    };
    if (!WaitFor(
            [&] {
                return shows(1, kov::station::IDS_TILE_ALREADY_PROVISIONED) &&
                       page.FailureLabel().Text() == "2" && page.SuccessLabel().Text() == "2";
            },
            "the fast tokens") ||
        !WaitFor(
            [&] {
                return shows(6, kov::station::IDS_TILE_PKI) && shows(7, kov::station::IDS_TILE_PKI);
            },
            "the slow tokens' formats")) {
        return false;
    }
    if (!bus.Plug() || !WaitFor([&] { return shows(8, kov::station::IDS_TILE_SETTLING); },
                                "the eighth token's settle")) {
        return false;
    }
    bool saved = Save(dialog, file("station-running"));
    if (!WaitFor(
            [&] {
                for (uint64_t number = 1; number <= 8; ++number) {
                    if (!done(number)) {
                        return false;
                    }
                }
                return true;
            },
            "every token")) {
        return false;
    }
    saved &= Save(dialog, file("station-after"));
    page.StopButton().click();
    return saved && WaitFor([&] { return page.StartButton().isEnabled(); }, "the station's end") &&
           page.SuccessLabel().Text() == "5" && page.TotalLabel().Text() == "8";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setWindowIcon(ProgramIcon());
    InstallQtTranslations(app);
    QStringList args = app.arguments();
    QString kovsim;
    if (const qsizetype at = args.indexOf("--kovsim"); at > 0 && at + 1 < args.size()) {
        kovsim = args[at + 1];
        args.remove(at, 2);
    }
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: kovformat_screenshots OUTDIR [PREFIX] [--kovsim PATH]\n";
        return 2;
    }
    const QDir out(args[1]);
    const QString prefix = args.size() > 2 ? args[2] : QStringLiteral("kovformat");
    const QString busDirectory = qEnvironmentVariable("KOVINIT_SIMBUS");
    if (!kovsim.isEmpty() && busDirectory.isEmpty()) {
        QTextStream(stderr) << "--kovsim needs KOVINIT_SIMBUS (the bus directory)\n";
        return 2;
    }

    CMainDialog dialog;
    // This tool stands in for kovformat: it reads kovformat's settings file beside it, not
    // one named after itself.
    const std::string settings = QDir(QCoreApplication::applicationDirPath())
                                     .filePath(QStringLiteral("kovformat.ini"))
                                     .toStdString();
    dialog.InitializationPage().SetSettingsFile(settings);
    dialog.StationPage().SetSettingsFile(settings);
    dialog.show();
    bool ok = true;
    dialog.SwitchPage(0);
    ok &= Save(dialog, out.filePath(prefix + QStringLiteral("-init.png")));
    dialog.SwitchPage(1);
    ok &= Save(dialog, out.filePath(prefix + QStringLiteral("-info.png")));
    dialog.SwitchPage(2);
    ok &= Save(dialog, out.filePath(prefix + QStringLiteral("-station.png")));

    {
        CAboutDialog about(&dialog);
        about.show();
        ok &= Save(about, out.filePath(prefix + QStringLiteral("-about.png")));
    }
    if (!kovsim.isEmpty()) {
        Bus bus(kovsim, busDirectory);
        // The station's tokens would meet a batch still going: its pictures only after a
        // batch that ended well.
        const bool batched = RunBatch(dialog, bus, out, prefix);
        ok = batched && RunStation(dialog, bus, out, prefix) && ok;
    }
    return ok ? 0 : 1;
}
