/* A C program that knows the engine only through kovinit.h: loads the library given on
 * the command line, formats the first token present for PKI use and prints the result. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kovinit.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    Init_GetFunctionList_t getList =
        (Init_GetFunctionList_t)(uintptr_t)dlsym(library, "Init_GetFunctionList");
    InitFunctionList* table = NULL;
    if (getList == NULL || getList(&table) == 0 || table == NULL || table->Initialize() == 0) {
        return 3;
    }
    int result = -1;
    if (table->OpenFirstDevice() == 1) {
        FormatParams params;
        memset(&params, 0, sizeof(params));
        strcpy(params.tokenLabel, "from C");
        params.pkiInitialize = 1;
        result = table->FormatToken(params);
    }
    table->Finalize();
    printf("%d\n", result);
    dlclose(library);
    return result == Success ? 0 : 1;
}
