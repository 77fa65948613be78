// Where the tests find the checkout, the server binary and their scratch
// folder. The paths are compiled into one small file of their own: in the
// flags of every test file they would tie each file's cached compile to this
// checkout's folder, and a clone elsewhere would compile them all again.
#pragma once

#include <string>

namespace velmora::testpaths {

/// The checkout: fixtures, peers and scripts.
const std::string& sourceDir();
/// The server binary of this build.
const std::string& serverBinary();
/// The scratch folder of this build's tests.
const std::string& artifactsDir();

}  // namespace velmora::testpaths
