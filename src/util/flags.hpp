// A command-line flag reader: flags written with one or two dashes, "-x v" or
// "-x=v", booleans bare or with a truth value after "=", "--" or the first
// argument that is not a flag ends them. Errors and the list of flags go to
// standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

class FlagSet {
 public:
  /// How parsing ended.
  enum class Result { ok, help, error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  /// Defines a text flag; `target` receives the default now and the value
  /// when the flag is given.
  void text(std::string name, std::string* target, std::string defaultValue, std::string usage);
  /// Defines a boolean flag.
  void boolean(std::string name, bool* target, bool defaultValue, std::string usage);

  /// Reads the arguments after the program name. On an error it writes the
  /// error and the list of flags to `err`; "-h" and "-help" (when not
  /// defined) write the list and give Result::help.
  Result parse(const std::vector<std::string>& args, std::ostream& err);

  /// The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  /// Writes the usage line and every flag with its default and usage text.
  void printDefaults(std::ostream& out) const;

  /// Reads a truth value: 1, 0, t, f, T, F, true, false, TRUE, FALSE, True,
  /// False. False when the text is none of these.
  static bool parseBool(std::string_view text, bool& out);

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  Flag* lookup(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace velmora::util
