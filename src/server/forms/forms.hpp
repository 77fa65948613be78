// The small rules of the form administration that other areas reuse: the key
// format, the key derived from a name, the name check and the answer to a
// stale edit. The handlers themselves are `Server` methods in forms.cpp.
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"
#include "store/errors.hpp"

namespace velmora::server {

/// Whether a key is at most 60 bytes of lower-case letters and digits in
/// groups joined by single dashes (keys of forms and booking pages).
bool validFormKey(std::string_view key);

/// A key derived from a name: lower-cased, common accented letters spelt in
/// ASCII, every run of other characters one dash, no dash at either end, at
/// most 50 characters; "form" when nothing is left.
std::string slugify(std::string_view name);

/// The name trimmed of white space at both ends. Throws 400
/// "form.nameRequired" for an empty one and "form.nameTooLong" for one of
/// more than 120 characters.
std::string cleanName(std::string_view name);

/// Throws 400 "form.formKeyInvalid" unless `validFormKey` holds.
void checkFormKey(std::string_view key);

/// Answers a stale base change stamp: 409 with "form.conflict" and the stamp
/// currently stored.
void formErr(http::Response& w, const store::ConflictError& e);

}  // namespace velmora::server
