#include <gtest/gtest.h>

#include "kovinit.h"

extern "C" size_t KovFormatParamsSizeFromC(void);
extern "C" size_t KovFunctionListSizeFromC(void);
extern "C" int KovFormatResultFromC(void);

TEST(KovinitHeader, CAndCxxAgreeOnLayout) {
    EXPECT_EQ(KovFormatParamsSizeFromC(), sizeof(FormatParams));
    EXPECT_EQ(KovFormatParamsSizeFromC(), 1467u);
    EXPECT_EQ(KovFunctionListSizeFromC(), 9 * sizeof(void*));
    EXPECT_EQ(KovFormatResultFromC(), 19);
}

TEST(KovinitHeader, ConstantsHaveTheirWireValues) {
    EXPECT_EQ(Failed, 0);
    EXPECT_EQ(Success, 1);
    EXPECT_EQ(ImageFileError, 3);
    EXPECT_EQ(ImageUpdateFailed, 18);
    EXPECT_EQ(SM_PLAIN, 0);
    EXPECT_EQ(SM_MAC, 1);
    EXPECT_EQ(SM_ENC_MAC, 2);
    EXPECT_EQ(reinterpret_cast<intptr_t>(KOV_INVALID_HANDLE), -1);
}
