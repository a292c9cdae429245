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

size_t KovStationListSizeFromC(void) {
    return sizeof(KovStationFunctionList);
}
int KovStationHasFromC(uint32_t size) {
    KovStationFunctionList table = {0, KOV_STATION_VERSION, NULL, NULL};
    table.size = size;
    table.ReadTokenInformation = (int (*)(const char*, KovTokenInformation*))1;
    return KOV_STATION_HAS(&table, ReadTokenInformation);
}
