/*
 * kovstation.h: the engine library's second, additive interface (kovinit_SCSI).
 *
 * Beside Init_GetFunctionList and its nine-slot table (kovinit.h, unchanged), the library
 * exports Station_GetFunctionList, which hands out a table whose calls name a token by
 * its stable id: the token's device path, as the platform reports it. The table grows by
 * adding fields at its end; it starts with its own size, so a caller uses a function
 * only when the table is large enough to hold it (KOV_STATION_HAS). Structures passed in
 * start with a size field the caller sets, for the same reason.
 *
 * Conventions: every function returns one of the KOV_STATION_* codes; outputs go to
 * caller-supplied structures, which the engine leaves untouched on failure; texts are
 * NUL-terminated single-byte strings. Functions may be called from any thread; each
 * blocks for the exchanges it makes, holding the token's machine-wide device lock for
 * all of them, so no other thread or process (through either table) sends commands to
 * that token in between. No C++ type crosses the boundary.
 *
 * Plain C (C99 or later) and C++ may include this header.
 */
#ifndef KOVSTATION_H
#define KOVSTATION_H

#include "kovinit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the station functions. */
#define KOV_STATION_OK 0
#define KOV_STATION_BAD_ARGUMENT 1   /* a pointer missing, a size field too small, an id too long */
#define KOV_STATION_NO_TOKEN 2       /* no such token, or it cannot be opened */
#define KOV_STATION_COMMAND_FAILED 3 /* the token did not answer a command as expected */
#define KOV_STATION_BUSY 4           /* another thread or process is using the token right now */
#define KOV_STATION_CLAIMED 5        /* another station holds the token for this insertion */
#define KOV_STATION_TIMED_OUT 6      /* WaitStationEvent: no event within the time-out */
#define KOV_STATION_CLOSED 7         /* the station is being closed (CloseStation) */
#define KOV_STATION_NO_MONITOR 8     /* the bus cannot report arrivals and removals */
#define KOV_STATION_TOO_SMALL 9      /* ListStationTokens: *count now holds the number needed */
#define KOV_STATION_FAILED 10        /* the engine could not do it (no memory, a claim not made) */

/* The table's version: 2 since it holds the station context functions. */
#define KOV_STATION_VERSION 2

/* A token id (its device path) with its NUL, and a token name ("KX 0004 VSCR 1"). */
#define KOV_TOKEN_ID_SIZE 512
#define KOV_TOKEN_NAME_SIZE 33
/* Bytes of the token information file (A001) that ReadTokenInformation returns. */
#define KOV_TOKEN_INFO_FILE_LENGTH 474

/* One token: its stable id and the name the engine's list gives it. */
typedef struct KovTokenRef {
    uint32_t size; /* set by the caller: sizeof(KovTokenRef) */
    char id[KOV_TOKEN_ID_SIZE];
    char name[KOV_TOKEN_NAME_SIZE];
    /* The device's storage bus type (7 for USB). Filled only when size covers it (a
     * caller built against version 1 passes the smaller size and gets id and name). */
    uint32_t busType;
} KovTokenRef;

/* A station context: the tokens one provisioning station watches, claims and formats.
 * Opaque; several may coexist in one process, beside the nine-slot table. */
typedef struct KovStation KovStation;

/* One arrival or removal a station saw. */
typedef struct KovStationEvent {
    uint32_t size;     /* set by the caller: sizeof(KovStationEvent) */
    uint32_t kind;     /* TOKEN_EVENT_ARRIVAL or TOKEN_EVENT_REMOVAL */
    KovTokenRef token; /* for a removal the id only (name empty, busType 0) */
} KovStationEvent;

/* Phases a station format reports through its progress callback, in this order; a
 * format without image update or without PKI initialisation skips that phase. */
#define KOV_PHASE_RESET 1 /* reset, COS version, customer number: done 0..1 of total 1 */
#define KOV_PHASE_IMAGE 2 /* CD-ROM image update: done/total in image bytes */
#define KOV_PHASE_PKI 3   /* PKI initialisation: done/total in commands */

/* Called on the formatting thread, between exchanges; must return quickly and must not
 * call back into the station table for the same token. */
typedef void (*KovProgressCallback)(void* context, uint32_t phase, uint64_t done, uint64_t total);

/* What the token information query reads, unformatted. */
typedef struct KovTokenInformation {
    uint32_t size; /* set by the caller: sizeof(KovTokenInformation) */
    uint8_t infoFile[KOV_TOKEN_INFO_FILE_LENGTH]; /* the information file's first 474 bytes */
    uint8_t customerNumber[4];    /* the token's answer; 00 00 00 00 when it has no such command */
    uint32_t customerNumberKnown; /* 0 when the token answered 6D00 (no such command) */
    uint8_t adminPinInfo;         /* PIN information byte of the SO PIN (01): limit, retries left */
    uint8_t userPinInfo;          /* the same for the user PIN (00) */
} KovTokenInformation;

typedef struct KovStationFunctionList {
    /* Bytes of this table as the engine built it. */
    uint32_t size;
    /* KOV_STATION_VERSION of the engine. */
    uint32_t version;
    /* The token that the nine-slot table's current device belongs to (set by
     * OpenFirstDevice or by an arrival that WaitDeviceChange reported), so that a caller
     * of FormatToken can tell which token it formats and reach it afterwards by its id.
     * out->size may be the first version's (without busType). KOV_STATION_NO_TOKEN when
     * there is no current device. Does not block. */
    int (*GetCurrentToken)(KovTokenRef* out);
    /* Opens the token with that id for this call only and reads its information: SELECT
     * FILE A001, READ BINARY of 474 bytes (232, 232, 10), the customer number (80 FC 02 00)
     * and the PIN information bytes of the user and SO PINs (80 FC 04 00 / 01), all plain,
     * under the token's device lock. Does not need Initialize. KOV_STATION_NO_TOKEN when
     * the id cannot be opened; KOV_STATION_COMMAND_FAILED when a command does not answer
     * 9000 (6D00 is accepted for the customer number). Blocks for the exchanges; when
     * another thread or process holds the token's lock, waits at most one second for it
     * and then answers KOV_STATION_BUSY (a format holds it for its whole length). */
    int (*ReadTokenInformation)(const char* tokenId, KovTokenInformation* out);

    /* ---- version 2: station contexts -------------------------------------------------
     * Every call names its token; there is no current device. Calls for distinct tokens
     * run in parallel on the caller's threads. */

    /* Opens a station context and starts watching the bus. Every token present is
     * reported by WaitStationEvent as an arrival first, then arrivals and removals as they
     * happen, in order, none dropped. Ids are device paths, lower-cased. Blocks while the
     * bus's monitor starts (a few seconds at most). KOV_STATION_NO_MONITOR when the bus
     * cannot report arrivals and removals; KOV_STATION_BAD_ARGUMENT for a null out. */
    int (*OpenStation)(KovStation** out);
    /* Wakes every WaitStationEvent on the station (they return KOV_STATION_CLOSED), waits
     * for formats running on it to end, releases its claims, closes its handles and frees
     * it. No call may use the pointer after CloseStation returned. Blocks for the running
     * formats. KOV_STATION_BAD_ARGUMENT for null. */
    int (*CloseStation)(KovStation* station);
    /* The tokens attached now, as the station's events have reported them. *count:
     * capacity of tokens in, number stored out (or the number needed with
     * KOV_STATION_TOO_SMALL); tokens may be null to ask the number. Each element's size is
     * set by the caller to sizeof(KovTokenRef). */
    int (*ListStationTokens)(KovStation* station, KovTokenRef* tokens, uint32_t* count);
    /* Waits up to timeoutMs (< 0: no limit) for the station's next event. KOV_STATION_OK
     * with *out filled, KOV_STATION_TIMED_OUT, or KOV_STATION_CLOSED once CloseStation has
     * begun. The station's claim of a token ends when it sees the token removed, before
     * that removal is handed out here. */
    int (*WaitStationEvent)(KovStation* station, int32_t timeoutMs, KovStationEvent* out);
    /* Formats the token with that id as FormatToken would (the same commands, the same
     * FormatResult in *formatResult), with params' settings for this call only (the
     * customer number of a zero field is 00 00 00 00, never a previous call's).
     * KOV_STATION_OK once the format ran, whatever its FormatResult; *formatResult is
     * written only then. First claims the token for this station until its removal or
     * CloseStation: a token another station (in any process on this machine) holds
     * answers KOV_STATION_CLAIMED at once, without a command sent. A token whose device
     * lock another thread or process holds (a format, an exchange in flight) answers
     * KOV_STATION_BUSY at once. KOV_STATION_NO_TOKEN when the station has not seen the
     * token arrive (or has seen it leave) or its id cannot be opened; KOV_STATION_FAILED
     * when the claim cannot be made (the token is then not formatted). progress (may be
     * null) is called on this thread. An image and signature are read once per distinct
     * file and shared read-only by concurrent formats. Blocks for the format. */
    int (*FormatStationToken)(KovStation* station, const char* tokenId, const FormatParams* params,
                              KovProgressCallback progress, void* progressContext,
                              int* formatResult);
} KovStationFunctionList;

/* Whether table holds function field (a table from an older engine may be shorter). */
#define KOV_STATION_HAS(table, field)                                                             \
    ((table) != NULL &&                                                                           \
     (table)->size >=                                                                             \
         offsetof(KovStationFunctionList, field) + sizeof(((KovStationFunctionList*)0)->field) && \
     (table)->field != NULL)

/* Stores the address of the engine's station table in *out and returns 1; 0 when out is
 * null. Every call hands out the same table, valid while the library is loaded. */
KOV_EXPORT int Station_GetFunctionList(const KovStationFunctionList** out);

typedef int (*Station_GetFunctionList_t)(const KovStationFunctionList** out);

#ifdef __cplusplus
}
#endif

#endif /* KOVSTATION_H */
