// A stored file past 4 GiB goes into the archive as a ZIP64 entry that other
// readers take back whole. Slow: it deflates and inflates 4.1 GiB.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

TEST(BackupLarge, EntryPastFourGiBIsZip64) {
  testing::TestServer ts;
  const fs::path data = ts.dataDir();
  fs::create_directories(data / "images");
  // 4.1 GiB of zeros, as a sparse file so that the disk holds next to nothing.
  constexpr std::uint64_t kSize = 4'402'341'478;
  { std::ofstream(data / "images" / "9"); }
  fs::resize_file(data / "images" / "9", kSize);

  const fs::path zip = data / "large.zip";
  {
    std::ofstream out(zip, std::ios::binary);
    ts.server().writeBackup([&](std::string_view piece) { out.write(piece.data(), piece.size()); },
                            false);
  }

  // Python reads the entry through to its end, which checks its CRC, and
  // reports its size and whether its central header carries a ZIP64 field.
  const std::string cmd =
      "python3 -c '"
      "import struct, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "i = z.getinfo(\"images/9\")\n"
      "n = 0\n"
      "with z.open(i) as f:\n"
      "    while b := f.read(1 << 22): n += len(b)\n"
      "ids = []\n"
      "e = i.extra\n"
      "while len(e) >= 4:\n"
      "    t, l = struct.unpack(\"<HH\", e[:4]); ids.append(t); e = e[4 + l:]\n"
      "print(i.file_size, n, 1 in ids)\n"
      "' " +
      zip.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, std::to_string(kSize) + " " + std::to_string(kSize) + " True\n");
}

}  // namespace
}  // namespace velmora::server
