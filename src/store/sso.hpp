// The helpers of single sign-on's store operations that callers outside the
// store use too: the one normal form of an e-mail address and the test for a
// uniqueness failure. The operations themselves are methods of `Store`
// (sso.cpp); their records are in auth.hpp.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmora::store {

/// The address trimmed and lower-cased; "" means no address. Throws
/// `ErrEmailInvalid` unless the last at sign is neither first nor last and
/// is followed by a dot, the address has at most 254 bytes and holds no
/// blank, tab, line break, "<", ">", ",", ";" or double quote.
std::string NormEmail(std::string_view text);

/// The error is a uniqueness failure of the database.
bool isUnique(const std::exception& e);

}  // namespace velmora::store
