/*
 * kovinit.h: the public C interface of the token engine library (kovinit_SCSI).
 *
 * The library exports exactly one function, Init_GetFunctionList, which hands out a
 * table of nine plain function pointers. Everything a front end does with tokens goes
 * through that table. No C++ type crosses the boundary; all integers are 32-bit.
 *
 * Plain C (C99 or later) and C++ may include this header.
 */
#ifndef KOVINIT_H
#define KOVINIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KOV_EXPORT __declspec(dllexport)
#else
#define KOV_EXPORT __attribute__((visibility("default")))
#endif

/* An open token device: the operating system's own descriptor (a file descriptor on
 * Linux and on the simulated bus, a HANDLE on Windows) carried in a pointer, so that a
 * handle opened by one module of the process is valid in another. */
typedef void* KovHandle;
#define KOV_INVALID_HANDLE ((KovHandle)(intptr_t)-1)

/* One ISO 7816-4 command. Only the low byte of CLA, INS, P1 and P2 is sent. Lc is the
 * number of bytes at data (0 = none); Le the expected response length (0 = none). */
typedef struct ApduCommand {
    uint32_t CLA;
    uint32_t INS;
    uint32_t P1;
    uint32_t P2;
    uint32_t Lc;
    uint32_t Le;
    const uint8_t* data;
} ApduCommand;

/* Secure messaging mode of TransmitApdu (only the low byte counts). */
typedef enum SmMode {
    SM_PLAIN = 0,   /* plain encoding */
    SM_MAC = 1,     /* header, Lc + 4, data in clear, 4-byte MAC */
    SM_ENC_MAC = 2  /* header, new length, cryptogram of (Lc byte || data), 4-byte MAC */
} SmMode;

/* Result of FormatToken. */
typedef enum FormatResult {
    Failed = 0,             /* no current device, no reset answer, or an early command failed */
    Success = 1,            /* every requested step succeeded */
    ImageFileError = 3,     /* image file unreadable or empty (sector-by-sector update) */
    ImageUpdateFailed = 18, /* the CD-ROM image update failed */
    PkiInitFailed = 19      /* the PKI initialisation failed */
} FormatResult;

/* Hot-plug event kinds reported by WaitForDeviceEvent and WaitDeviceChange. */
#define TOKEN_EVENT_ARRIVAL 1
#define TOKEN_EVENT_REMOVAL 2

/* Size of the buffer GetInterfaceName fills. */
#define KOV_INTERFACE_NAME_SIZE 260

/*
 * Parameter block of FormatToken: packed, 1467 bytes, little-endian integers. The caller
 * zero-fills it first. Texts are single-byte strings; the engine reads each only up to
 * its NUL or the end of its field, whichever comes first. Empty texts and zero numbers
 * select the engine's built-in defaults ("Kovra7100", "vantel", "5826", "kv7100.iso",
 * "kv7100.sig", retry limits 6 and 6, areas 30000 and 15000 bytes).
 *
 * rsaKeyPairCount is carried for the front end's sake but not read: the engine always
 * creates nine key-pair slots. publicAreaSize and privateAreaSize above 65535 do not fit
 * the token's file creation data, and soPinRetry or userPinRetry above 15 would leave a
 * cut limit on the token: with pkiInitialize set, either makes FormatToken fail with
 * PkiInitFailed before anything is sent. customerNumber all zero keeps the value of the
 * last call that gave one (00 00 00 00 when none did).
 */
#pragma pack(push, 1)
typedef struct FormatParams {
    uint8_t reserved1;
    char tokenLabel[293]; /* only the first 32 characters are used */
    char soPin[260];
    char userPin[260];
    char isoPath[260];
    char sigPath[260];
    uint8_t reserved2;
    uint8_t soPinRetry;   /* 1-15, 0 = default */
    uint8_t userPinRetry; /* 1-15, 0 = default */
    uint8_t rsaKeyPairCount;
    uint8_t reserved3;
    uint32_t publicAreaSize;  /* 0 = default */
    uint32_t privateAreaSize; /* 0 = default */
    uint32_t reserved4;
    uint8_t customerNumber[4];
    uint32_t reserved5;
    uint8_t reserved6[100];
    uint32_t updateCdrom;   /* nonzero: rewrite the CD-ROM image */
    uint32_t pkiInitialize; /* nonzero: run the PKI initialisation */
} FormatParams;
#pragma pack(pop)

#ifdef __cplusplus
#define KOV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KOV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KOV_STATIC_ASSERT(sizeof(FormatParams) == 1467, "FormatParams is 1467 bytes");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved1) == 0, "reserved1 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, tokenLabel) == 1, "tokenLabel offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, soPin) == 294, "soPin offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, userPin) == 554, "userPin offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, isoPath) == 814, "isoPath offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, sigPath) == 1074, "sigPath offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved2) == 1334, "reserved2 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, soPinRetry) == 1335, "soPinRetry offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, userPinRetry) == 1336, "userPinRetry offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, rsaKeyPairCount) == 1337, "rsaKeyPairCount offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved3) == 1338, "reserved3 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, publicAreaSize) == 1339, "publicAreaSize offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, privateAreaSize) == 1343, "privateAreaSize offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved4) == 1347, "reserved4 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, customerNumber) == 1351, "customerNumber offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved5) == 1355, "reserved5 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, reserved6) == 1359, "reserved6 offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, updateCdrom) == 1459, "updateCdrom offset");
KOV_STATIC_ASSERT(offsetof(FormatParams, pkiInitialize) == 1463, "pkiInitialize offset");

/*
 * The engine's table, slot order fixed. Call Initialize once before anything else and
 * Finalize once before unloading the library. No slot lets a C++ exception out: when
 * something inside fails that way (memory exhausted, ...) the slot returns its failure
 * value (Finalize 1, TransmitApdu 0xFFFF).
 */
typedef struct InitFunctionList {
    /* 0: starts the device manager and enumerates the tokens present. 1 ok, 0 failure. */
    int (*Initialize)(void);
    /* 1: clears the current device (without closing it), stops the hot-plug monitor
     * (waking a pending WaitDeviceChange) and closes every token handle. Returns 1. */
    int (*Finalize)(void);
    /* 2: waits up to timeoutMs (-1 = no limit) for a token to arrive or leave; stores the
     * arrived token's handle in *deviceOut and the event kind in *kindOut (either may be
     * null). A wait that times out reports the previous event again. 1 when the wait ran,
     * 0 when the hot-plug monitor cannot be started. Does not touch the current device. */
    int (*WaitForDeviceEvent)(int timeoutMs, KovHandle* deviceOut, int* kindOut);
    /* 3: formats the current device as params asks; always closes and clears the current
     * device. Returns a FormatResult (Failed without a current device). */
    int (*FormatToken)(FormatParams params);
    /* 4: 1 when a current device is set, else 0. */
    int (*IsDeviceOpen)(void);
    /* 5: fills 260 bytes at buffer with "SCSI" and zeros. 1, or 0 for a null buffer. */
    int (*GetInterfaceName)(char* buffer);
    /* 6: waits without limit for a token event. An arrival becomes the current device; the
     * removal of the current device's token clears it. Returns the kind (1 arrival,
     * 2 removal), or 0 when the monitor cannot be started. Finalize from another thread
     * wakes it. */
    int (*WaitDeviceChange)(void);
    /* 7: opens the first token (smallest name) as the current device. 1 ok, 0 none/failed. */
    int (*OpenFirstDevice)(void);
    /* 8: sends one command to device, under secure messaging when smMode is SM_MAC or
     * SM_ENC_MAC with a key of keyLength 8 (DES) or 16 (two-key 3DES). response and
     * responseLength may be null; *responseLength is the capacity in and the data length
     * out. Returns the status word (0x9000 success), 0xFFFF when the exchange failed,
     * 0xFFFD when the response buffer is too small, 0 when the challenge step or the
     * command building failed. */
    int (*TransmitApdu)(KovHandle device, const ApduCommand* command, uint8_t* response,
                        uint32_t* responseLength, const uint8_t* key, int keyLength, int smMode);
} InitFunctionList;

/* Stores the address of the engine's table in *out and returns 1; 0 when out is null.
 * Every call hands out the same table. */
KOV_EXPORT int Init_GetFunctionList(InitFunctionList** out);

typedef int (*Init_GetFunctionList_t)(InitFunctionList** out);

#ifdef __cplusplus
}
#endif

#endif /* KOVINIT_H */
