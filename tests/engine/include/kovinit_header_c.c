/* Compiled as C: the header must be plain C and its static asserts must hold. */
#include "kovinit.h"

size_t KovFormatParamsSizeFromC(void) { return sizeof(FormatParams); }
size_t KovFunctionListSizeFromC(void) { return sizeof(InitFunctionList); }
int KovFormatResultFromC(void) { return PkiInitFailed; }
