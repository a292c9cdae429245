/* Compiled as C: the header must be plain C and its static asserts must hold. */
#include "kovinit.h"

size_t KovFormatParamsSizeFromC(void) {
    return sizeof(FormatParams);
}
size_t KovFunctionListSizeFromC(void) {
    return sizeof(InitFunctionList);
}
int KovFormatResultFromC(void) {
    return PkiInitFailed;
}

/* The station header, also plain C. A table from an older engine, too short to hold
 * ReadTokenInformation, must not be said to hold it. */
#include "kovstation.h"

#include <string.h>

size_t KovStationListSizeFromC(void) {
    return sizeof(KovStationFunctionList);
}
/* Which functions a table of that size says it holds: bit 0 ReadTokenInformation (the
 * first version's last), bit 1 FormatStationToken (this version's last). */
int KovStationHasFromC(uint32_t size) {
    KovStationFunctionList table;
    memset(&table, 0, sizeof(table));
    table.size = size;
    table.ReadTokenInformation = (int (*)(const char*, KovTokenInformation*))1;
    table.FormatStationToken =
        (int (*)(KovStation*, const char*, const FormatParams*, KovProgressCallback, void*, int*))1;
    return (KOV_STATION_HAS(&table, ReadTokenInformation) ? 1 : 0) |
           (KOV_STATION_HAS(&table, FormatStationToken) ? 2 : 0);
}
size_t KovTokenRefSizeFromC(void) {
    return sizeof(KovTokenRef);
}
size_t KovStationEventSizeFromC(void) {
    return sizeof(KovStationEvent);
}
