// Visitor texts: the 41 text keys, their English defaults and the German,
// French, Italian and Spanish translations, the texts of a new form, and the
// look-up of one text for a field (`Definition::Text`, defined here).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "forms/definition.hpp"

namespace velmora::forms {

/// The 41 visitor text keys; every language table is laid out in this order.
inline constexpr std::array<std::string_view, 41> textKeys = {"next",
                                                              "back",
                                                              "submit",
                                                              "required",
                                                              "invalid_email",
                                                              "invalid_url",
                                                              "invalid_tel",
                                                              "invalid_number",
                                                              "invalid_date",
                                                              "too_short",
                                                              "too_long",
                                                              "too_small",
                                                              "too_large",
                                                              "date_too_early",
                                                              "date_too_late",
                                                              "pattern",
                                                              "choose",
                                                              "yes",
                                                              "no",
                                                              "file_choose",
                                                              "file_too_large",
                                                              "file_type",
                                                              "step_of",
                                                              "thanks_title",
                                                              "thanks_text",
                                                              "sending",
                                                              "error_send",
                                                              "custom_error",
                                                              "partial_hint",
                                                              "resume_remember",
                                                              "resume_title",
                                                              "resume_text",
                                                              "resume_continue",
                                                              "resume_restart",
                                                              "resume_gone",
                                                              "resume_later",
                                                              "resume_link_hint",
                                                              "resume_copy",
                                                              "resume_copied",
                                                              "limit_reached",
                                                              "places_left"};

/// The keys a step may override.
inline constexpr std::array<std::string_view, 3> stepTextKeys = {"next", "back", "submit"};

/// Whether a key is one of the 41 text keys.
bool isTextKey(std::string_view key);

/// The English text of every key.
const TextMap& defaultTexts();

/// The texts of "de", "fr", "it" and "es", each with all 41 keys. English has
/// no entry: it is the default.
const std::map<std::string, TextMap, std::less<>>& translations();

/// A new map of all 41 texts in a language; a code without a table of its own
/// (English, "", "DE", ...) gives the English texts.
TextMap TextsFor(std::string_view lang);

/// The draft of a form created in a language: layout "steps", that language's
/// texts, one empty step "s1", and a thank-you message from the texts.
Definition NewIn(std::string_view lang);

}  // namespace velmora::forms
