#include "format_params_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kov::config {
namespace {

SettingValues Sample() {
    SettingValues v;
    v.tokenName = "Label";
    v.soPin = "12345678";
    v.userPin = "1234";
    v.isoPath = "/opt/kov/a.iso";
    v.sigPath = "/opt/kov/a.sig";
    v.soPinRetry = 15;
    v.userPinRetry = 6;
    v.rsaCount = 9;
    return v;
}

// The field holds exactly the text followed by zeros to its end.
template <std::size_t N>
void ExpectText(const char (&field)[N], const std::string& text) {
    ASSERT_LT(text.size(), N);
    EXPECT_EQ(std::string(field, text.size()), text);
    for (std::size_t i = text.size(); i < N; ++i) {
        ASSERT_EQ(field[i], 0) << "byte " << i;
    }
}

TEST(BuildFormatParamsTest, CopiesEverySettingToItsField) {
    const auto params = BuildFormatParams(Sample(), true, false);
    ASSERT_TRUE(params.has_value());
    ExpectText(params->tokenLabel, "Label");
    ExpectText(params->soPin, "12345678");
    ExpectText(params->userPin, "1234");
    ExpectText(params->isoPath, "/opt/kov/a.iso");
    ExpectText(params->sigPath, "/opt/kov/a.sig");
    EXPECT_EQ(params->soPinRetry, 15);
    EXPECT_EQ(params->userPinRetry, 6);
    EXPECT_EQ(params->rsaKeyPairCount, 9);
    EXPECT_EQ(uint32_t{params->pkiInitialize}, 1u);
    EXPECT_EQ(uint32_t{params->updateCdrom}, 0u);
    // Everything else is zero. (Multi-byte fields of the packed block are copied before
    // they are compared: a reference to them would be misaligned.), so the engine's defaults apply.
    EXPECT_EQ(params->reserved1, 0);
    EXPECT_EQ(uint32_t{params->publicAreaSize}, 0u);
    EXPECT_EQ(uint32_t{params->privateAreaSize}, 0u);
    const uint8_t zeros[4] = {};
    EXPECT_EQ(std::memcmp(params->customerNumber, zeros, 4), 0);
    EXPECT_EQ(uint32_t{BuildFormatParams(Sample(), false, true)->updateCdrom}, 1u);
}

TEST(BuildFormatParamsTest, LongestTextsFitAndLongerOnesAreRefused) {
    SettingValues v = Sample();
    v.tokenName = std::string(TOKEN_NAME_MAX_LENGTH, 'n');
    v.soPin = std::string(PIN_MAX_LENGTH, 's');
    v.sigPath = std::string(PATH_MAX_LENGTH, 'g');
    const auto params = BuildFormatParams(v, true, true);
    ASSERT_TRUE(params.has_value());
    ExpectText(params->tokenLabel, v.tokenName);
    ExpectText(params->soPin, v.soPin);
    ExpectText(params->sigPath, v.sigPath);
    EXPECT_EQ(params->userPin[0], '1');  // the next field is untouched

    for (std::string SettingValues::*field :
         {&SettingValues::tokenName, &SettingValues::soPin, &SettingValues::userPin,
          &SettingValues::isoPath, &SettingValues::sigPath}) {
        SettingValues over = Sample();
        over.*field = std::string(TOKEN_NAME_MAX_LENGTH + 1, 'x');
        EXPECT_FALSE(BuildFormatParams(over, true, true).has_value());
    }
}

TEST(BuildFormatParamsTest, MissingKeyTextNeverBecomesAPinOrLabel) {
    // What a load that failed on a missing key leaves behind.
    for (std::string SettingValues::*field :
         {&SettingValues::tokenName, &SettingValues::soPin, &SettingValues::userPin}) {
        SettingValues v = Sample();
        v.*field = INI_VALUE_MISSING;
        EXPECT_FALSE(BuildFormatParams(v, true, false).has_value());
        // A run without the PKI step does not use them.
        EXPECT_TRUE(BuildFormatParams(v, false, true).has_value());
    }
}

}  // namespace
}  // namespace kov::config
