// A real calendar reader (Python's icalendar) for the tests of calendar
// files: what it makes of a file, event by event.
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "store/store_testing.hpp"

namespace velmora::server::testing {

inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// What a calendar reader makes of a file: per event its UID, status and
// start and end (UTC instants for timed events, days for all-day ones).
inline std::string readICS(const std::string& ics) {
  store::testing::TempDir dir;
  std::ofstream(dir.file("event.ics"), std::ios::binary) << ics;
  const char* script =
      "import sys, datetime, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "def t(v):\n"
      "    d = v.dt\n"
      "    if isinstance(d, datetime.datetime): return d.astimezone(datetime.timezone.utc)"
      ".strftime('%Y-%m-%dT%H:%M:%SZ')\n"
      "    return d.isoformat()\n"
      "for e in cal.walk('VEVENT'):\n"
      "    end = t(e['DTEND']) if 'DTEND' in e else '-'\n"
      "    print(str(e['UID']), str(e['STATUS']), t(e['DTSTART']), end, str(e['SUMMARY']))\n";
  std::ofstream(dir.file("read.py")) << script;
  return runCommand("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("event.ics") +
                    " 2>&1");
}

}  // namespace velmora::server::testing
