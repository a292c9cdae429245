// Device paths in the form the platforms report for token CD-ROM interfaces.
#pragma once

#include <string>

namespace kov::testing {

// The path of the n-th token's CD-ROM interface, as Windows reports it (lower case).
inline std::string TokenPath(int n) {
    return R"(\\?\usbstor#cdrom&ven_usb&prod_token_zaridezu&rev_1.00#7&2b5a&0&00000)" +
           std::to_string(n) + R"(&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b})";
}

}  // namespace kov::testing
