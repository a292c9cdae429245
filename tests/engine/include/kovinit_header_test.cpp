#include <gtest/gtest.h>

#include "kovinit.h"
#include "kovstation.h"

extern "C" size_t KovFormatParamsSizeFromC(void);
extern "C" size_t KovFunctionListSizeFromC(void);
extern "C" int KovFormatResultFromC(void);
extern "C" size_t KovStationListSizeFromC(void);
extern "C" int KovStationHasFromC(uint32_t size);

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

TEST(KovstationHeader, CAndCxxAgreeAndTheTableSaysWhatItHolds) {
    EXPECT_EQ(KovStationListSizeFromC(), sizeof(KovStationFunctionList));
    EXPECT_EQ(offsetof(KovStationFunctionList, GetCurrentToken), 8u);
    const auto full = static_cast<uint32_t>(sizeof(KovStationFunctionList));
    EXPECT_EQ(KovStationHasFromC(full), 1);
    EXPECT_EQ(KovStationHasFromC(full - 1), 0);  // an older, shorter table
    EXPECT_EQ(KOV_STATION_OK, 0);
}
