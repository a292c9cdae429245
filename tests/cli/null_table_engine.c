/* An engine library that hands out a table whose slots are all empty, as a broken or
 * foreign build might: the front ends must refuse it instead of calling through it. */
#include "kovinit.h"

static InitFunctionList emptyTable;

KOV_EXPORT int Init_GetFunctionList(InitFunctionList** out) {
    if (out == NULL) {
        return 0;
    }
    *out = &emptyTable;
    return 1;
}
