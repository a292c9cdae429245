/*
 * Checks that the public headers give the same layout in C and C++ by comparing sizes reported by
 * C-compiled helpers with sizeof here, and fixes the numeric values that callers depend on. The
 * station test passes shortened table sizes through the C helper, so a function whose pointer does
 * not fully fit in the stated size is reported as missing.
 */
#include <gtest/gtest.h>

#include "kovinit.h"
#include "kovstation.h"

// These are defined in the C translation unit, and extern "C" keeps their names unmangled so the
// linker can match them.
extern "C" size_t KovFormatParamsSizeFromC(void);
extern "C" size_t KovFunctionListSizeFromC(void);
extern "C" int KovFormatResultFromC(void);
extern "C" size_t KovStationListSizeFromC(void);
extern "C" int KovStationHasFromC(uint32_t size);
extern "C" size_t KovTokenRefSizeFromC(void);
extern "C" size_t KovStationEventSizeFromC(void);

TEST(KovinitHeader, CAndCxxAgreeOnLayout) {
    EXPECT_EQ(KovFormatParamsSizeFromC(), sizeof(FormatParams));
    // An odd total size means FormatParams has alignment 1 in both languages, so neither compiler
    // may add padding.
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
    EXPECT_EQ(KovTokenRefSizeFromC(), sizeof(KovTokenRef));
    EXPECT_EQ(KovStationEventSizeFromC(), sizeof(KovStationEvent));
    const auto full = static_cast<uint32_t>(sizeof(KovStationFunctionList));
    // A size that ends exactly where OpenStation begins is the first version's table:
    // ReadTokenInformation fits in full, and no later pointer does.
    const auto firstVersion = static_cast<uint32_t>(offsetof(KovStationFunctionList, OpenStation));
    const std::pair<uint32_t, int> sizes[] = {
        {full, 3},              // everything
        {full - 1, 1},          // a table cut inside its last function
        {firstVersion, 1},      // the first version's table: no station contexts
        {firstVersion - 1, 0},  // shorter still
    };
    for (const auto& [size, holds] : sizes) {
        EXPECT_EQ(KovStationHasFromC(size), holds) << size;
    }
    EXPECT_EQ(KOV_STATION_OK, 0);
}

TEST(KovstationHeader, AFirstVersionTokenReferenceEndsWhereTheBusTypeBegins) {
    // 4 + 512 + 33 bytes, padded to the alignment of its size field: what a caller built
    // against the first version passes as size.
    EXPECT_EQ(offsetof(KovTokenRef, busType), 552u);
    // busType and any padding after it take the last 4 bytes: 552 + 4 = 556.
    EXPECT_EQ(sizeof(KovTokenRef), 556u);
}
