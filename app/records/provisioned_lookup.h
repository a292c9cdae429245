// "Was this serial provisioned already?", asked before a token is formatted: the latest
// successful record of the serial, on this station or (with a shared store) on any
// station of the fleet, answered within a bound so that the question never holds a
// format up for long.
//
//   std::unique_ptr<ProvisionedLookup> lookup = ProvisionedLookup::Open(settings, &error);
//   const SerialLookup seen = lookup->Check(serial);      // any thread, bounded
//   if (seen.lastSuccess) { /* DescribeLookup(seen); skip or format again */ }
//
// The lookup keeps connections of its own (the station's SQLite file and, for a shared
// store, the server), apart from the store the front end appends records to, so it never
// waits behind an append that is sending the outbox.
//
// Threads: Check may be called from any number of threads at once. The server is asked
// on the lookup's own thread, one question at a time; a caller waits for its answer until
// its own deadline only, so a server that is slow, frozen, or whose host name takes long to
// resolve costs each caller at most the bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "records_settings.h"
#include "records_store.h"

namespace kov::records {

class ProvisionedLookup {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens the lookup over the store the settings name: the local file settings.localPath
    // (created with its folder and schema when missing) and, for a shared store, the server
    // settings.server, contacted on the first Check. The bound of a Check is
    // settings.timeout; after the server failed or answered too late it is left alone for
    // settings.retryInterval (the local records answer at once meanwhile). nullptr with
    // *error set when the local file cannot be opened.
    static std::unique_ptr<ProvisionedLookup> Open(const RecordsSettings& settings,
                                                   std::string* error);
    // Stops the lookup's thread, waiting for a question it is asking the server (bounded
    // by that question's deadline, except for a host name the resolver is still looking
    // up).
    ~ProvisionedLookup();
    ProvisionedLookup(const ProvisionedLookup&) = delete;
    ProvisionedLookup& operator=(const ProvisionedLookup&) = delete;

    // The latest successful record of serial. With a shared store: the later of the
    // server's answer (any station) and this station's own (which may still wait in its
    // outbox to be sent); when the server does not answer within the bound, or is being
    // left alone after a failure, this station's records alone, with localOnly set and
    // error saying why. status Failed (error set) only when the local file cannot be read.
    // Returns within the bound of Open plus the time of the local file's read (an indexed
    // probe). Thread-safe.
    SerialLookup Check(const std::string& serial);

    // The bound on the server's part of a Check.
    std::chrono::milliseconds Bound() const;

  private:
    class Impl;
    explicit ProvisionedLookup(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "already provisioned on STATION at TIME", plus " (shared store unreachable; this
// station's records only)" when localOnly.
std::string DescribeProvisioned(const std::string& station, const std::string& time,
                                bool localOnly);

// DescribeProvisioned of the success a lookup found (its time as FormatUtc); "" when
// nothing was found.
std::string DescribeLookup(const SerialLookup& lookup);

}  // namespace kov::records
