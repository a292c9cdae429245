/* A station process that knows the engine only through kovstation.h. Usage:
 *   station_client LIBRARY COUNT up|down
 * Loads the library, opens a station, waits (at most 30 s) until COUNT tokens have
 * arrived, prints "ready" and waits for a line on its standard input, then formats each of
 * them for PKI use, in the order they arrived (up) or the reverse (down), printing
 * "ID CODE RESULT" per token, then "done", and keeps the station (and so its claims) open
 * until its standard input ends. Exit status 0 when every call answered OK or CLAIMED. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovstation.h"

#define MAX_TOKENS 16

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY COUNT up|down\n", argv[0]);
        return 2;
    }
    const int count = atoi(argv[2]);
    const int down = strcmp(argv[3], "down") == 0;
    if (count < 1 || count > MAX_TOKENS) {
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    Station_GetFunctionList_t getList =
        (Station_GetFunctionList_t)(uintptr_t)dlsym(library, "Station_GetFunctionList");
    const KovStationFunctionList* table = NULL;
    KovStation* station = NULL;
    if (getList == NULL || getList(&table) == 0 || !KOV_STATION_HAS(table, FormatStationToken) ||
        table->OpenStation(&station) != KOV_STATION_OK) {
        return 3;
    }
    static char ids[MAX_TOKENS][KOV_TOKEN_ID_SIZE];
    int seen = 0;
    while (seen < count) {
        KovStationEvent event;
        memset(&event, 0, sizeof(event));
        event.size = sizeof(event);
        if (table->WaitStationEvent(station, 30000, &event) != KOV_STATION_OK) {
            table->CloseStation(station);
            return 4;
        }
        if (event.kind == TOKEN_EVENT_ARRIVAL) {
            strcpy(ids[seen++], event.token.id);
        }
    }
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == NULL) {
        table->CloseStation(station);
        return 5;
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const char* id = ids[down ? count - 1 - i : i];
        FormatParams params;
        memset(&params, 0, sizeof(params));
        params.pkiInitialize = 1;
        int result = -1;
        const int code = table->FormatStationToken(station, id, &params, NULL, NULL, &result);
        printf("%s %d %d\n", id, code, result);
        fflush(stdout);
        failures += code != KOV_STATION_OK && code != KOV_STATION_CLAIMED;
    }
    printf("done\n");
    fflush(stdout);
    while (fgets(line, sizeof(line), stdin) != NULL) {
    }
    table->CloseStation(station);
    dlclose(library);
    return failures == 0 ? 0 : 1;
}
