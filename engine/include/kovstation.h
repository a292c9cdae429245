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

/* The table's version: 1 while it holds the functions below. */
#define KOV_STATION_VERSION 1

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
} KovTokenRef;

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
     * KOV_STATION_NO_TOKEN when there is no current device. Does not block. */
    int (*GetCurrentToken)(KovTokenRef* out);
    /* Opens the token with that id for this call only and reads its information: SELECT
     * FILE A001, READ BINARY of 474 bytes (232, 232, 10), the customer number (80 FC 02 00)
     * and the PIN information bytes of the user and SO PINs (80 FC 04 00 / 01), all plain,
     * under the token's device lock. Does not need Initialize. KOV_STATION_NO_TOKEN when
     * the id cannot be opened; KOV_STATION_COMMAND_FAILED when a command does not answer
     * 9000 (6D00 is accepted for the customer number). Blocks for the exchanges, and for
     * as long as another thread or process holds the token's lock (a format). */
    int (*ReadTokenInformation)(const char* tokenId, KovTokenInformation* out);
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
