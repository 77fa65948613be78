/*
 * Flags are defined first, each tied to a variable of the caller, and parse then writes straight
 * into those variables. Parsing runs left to right until the first argument that is no flag, and
 * what remains goes to the rest list. An error stops it at once, with the flags already read
 * keeping their new values.
 */
#include "util/flags.hpp"

#include <ostream>

namespace velmora::util {

void FlagSet::text(std::string name, std::string* target, std::string defaultValue,
                   std::string usage) {
  *target = defaultValue;
  // Only the pointer is kept, so the target must outlive every later parse. Exactly one of the two
  // pointers is set, which is how the other methods tell text flags from boolean ones.
  flags_.push_back({std::move(name), std::move(usage), std::move(defaultValue), target, nullptr});
}

void FlagSet::boolean(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(
      {std::move(name), std::move(usage), defaultValue ? "true" : "false", nullptr, target});
}

// On a text that is no truth value `out` stays untouched.
bool FlagSet::parseBool(std::string_view text, bool& out) {
  for (const std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

// The first definition wins when a name was defined twice.
FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    printDefaults(err);
    return Result::error;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag ("-" alone neither)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        // Steps over the "--" itself, so it does not show up among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only: "-x=a=b" sets x to "a=b", and "-x=" sets it to an empty text.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = lookup(name);
    if (!flag) {
      // Reached only after the lookup failed, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") {
        printDefaults(err);
        return Result::help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->boolean) {
      // A bare boolean never takes the next argument: in "-v false" v becomes true and "false"
      // ends the flags.
      if (!hasValue) {
        *flag->boolean = true;
      } else if (!parseBool(value, *flag->boolean)) {
        return fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, even when it starts with a dash.
      value = args[++i];
    }
    *flag->text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::ok;
}

void FlagSet::printDefaults(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& f : flags_) {
    out << "  -" << f.name;
    if (f.text) out << " string";
    out << "\n    \t" << f.usage;
    if (f.text && !f.defaultText.empty()) {
      out << " (default \"" << f.defaultText << "\")";
    } else if (f.boolean && f.defaultText == "true") {
      out << " (default true)";
    }
    out << "\n";
  }
}

}  // namespace velmora::util
